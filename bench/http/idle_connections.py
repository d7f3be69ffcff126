#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, makes one request on each, keeps them
idle, and prints the resident memory the server's processes gained, per connection."""
import socket
import sys
import time


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def main():
    port, count, pids = int(sys.argv[1]), int(sys.argv[2]), [int(p) for p in sys.argv[3].split(",")]
    # Warm the server up so that lazily made threads and caches do not count.
    warm = socket.create_connection(("127.0.0.1", port))
    warm.sendall(b"GET /json HTTP/1.1\r\nHost: x\r\n\r\n")
    warm.recv(4096)
    time.sleep(0.5)
    before = rss_kib(pids)
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /json HTTP/1.1\r\nHost: x\r\n\r\n")
        conns.append(s)
    for s in conns:
        data = b""
        while b"hello" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("connection closed early")
            data += chunk
    time.sleep(1.0)
    after = rss_kib(pids)
    print(f"{(after - before) * 1024 / count:.0f}")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
