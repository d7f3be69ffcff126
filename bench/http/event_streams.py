#!/usr/bin/env python3
"""Event streams for the load bench, both ends.

  event_streams.py serve PORT
      An upstream on 127.0.0.1:PORT: every request gets an event stream that sends one
      event a second, each carrying the instant it was written (CLOCK_MONOTONIC, which
      every process of the machine shares).
  event_streams.py read URL STREAMS SECONDS
      Opens STREAMS streams on URL, reads their events for SECONDS once all are open,
      and prints "<events> <expected> <p50 ms> <p99 ms>": how long the events took from
      the upstream's write to this reader.
"""
import asyncio
import random
import re
import sys
import time
from urllib.parse import urlsplit

EVENT = re.compile(rb"data: (\d+)\n\n")


async def serve(port):
    async def stream(reader, writer):
        try:
            while not (await reader.readline()).strip() == b"":
                pass
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                         b"Connection: close\r\n\r\n")
            await writer.drain()
            # Streams start at random phases, as players connect at random instants.
            await asyncio.sleep(random.random())
            while True:
                writer.write(b"data: %d\n\n" % time.monotonic_ns())
                await writer.drain()
                await asyncio.sleep(1)
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(stream, "127.0.0.1", port, backlog=4096)
    async with server:
        await server.serve_forever()


async def read(url, streams, seconds):
    parts = urlsplit(url)
    path = parts.path + ("?" + parts.query if parts.query else "")
    delays = []
    opened = 0
    all_open = asyncio.Event()
    start = None

    async def one():
        nonlocal opened
        reader, writer = await asyncio.open_connection(parts.hostname, parts.port)
        writer.write(f"GET {path} HTTP/1.1\r\nHost: {parts.netloc}\r\nAccept: text/event-stream\r\n\r\n".encode())
        await writer.drain()
        opened += 1
        if opened == streams:
            all_open.set()
        buffer = b""
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    return
                now = time.monotonic_ns()
                buffer += data
                # Chunk sizes of a relayed stream sit between events, never inside one
                # written whole: the events are found by their own shape.
                last = 0
                for m in EVENT.finditer(buffer):
                    if start is not None and int(m.group(1)) >= start:
                        delays.append((now - int(m.group(1))) / 1e6)
                    last = m.end()
                buffer = buffer[last:] if last else buffer[-4096:]
        finally:
            writer.close()

    tasks = [asyncio.create_task(one()) for _ in range(streams)]
    await asyncio.wait_for(all_open.wait(), 60)
    start = time.monotonic_ns()
    await asyncio.sleep(seconds)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    delays.sort()
    if not delays:
        print(0, streams * seconds, "nan", "nan")
        return
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
    print(len(delays), streams * seconds, f"{pick(0.50):.3f}", f"{pick(0.99):.3f}")


def main():
    if sys.argv[1] == "serve":
        asyncio.run(serve(int(sys.argv[2])))
    else:
        asyncio.run(read(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))


if __name__ == "__main__":
    main()
