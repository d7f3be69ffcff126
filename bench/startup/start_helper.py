#!/usr/bin/env python3
"""Starts the helper binary on a repository and reports its start-up: seconds until the
port accepts a connection, peak resident memory (VmHWM) at that moment, and the phases
read from its log lines as they arrive (each line stamped on arrival)."""
import json
import os
import socket
import subprocess
import sys
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    binary, repository, conf = sys.argv[1:4]
    port = free_port()
    start = time.monotonic()
    proc = subprocess.Popen([binary, "-conf", conf, "-repository", repository, "-port", str(port), "-off-line"],
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    lines = []

    def read():
        for raw in proc.stderr:
            lines.append((time.monotonic() - start, raw.decode("utf-8", "replace").rstrip("\n")))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    listening = None
    # The helper binds its port before its start-up reads the repository: it is ready
    # when it answers, not when it accepts a connection.
    while proc.poll() is None and time.monotonic() - start < 900:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2) as connection:
                connection.settimeout(max(1.0, 900 - (time.monotonic() - start)))
                connection.sendall(b"GET /version HTTP/1.0\r\nHost: localhost\r\n\r\n")
                if connection.recv(1):
                    listening = time.monotonic() - start
                    break
        except OSError:
            time.sleep(0.02)
    # CPU seconds of the helper until it listens: steadier than wall time on a busy machine.
    cpu_s = None
    try:
        with open(f"/proc/{proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
            cpu_s = round((int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), 2)
    except OSError:
        pass
    peak_kib = 0
    try:
        with open(f"/proc/{proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    peak_kib = int(line.split()[1])
    except OSError:
        pass
    proc.terminate()
    proc.wait()
    reader.join(timeout=5)

    def at(fragment):
        for t, line in lines:
            if fragment in line:
                return t
        return None

    def between(a, b):
        ta, tb = at(a), at(b)
        return None if ta is None or tb is None else round(tb - ta, 2)

    index_line = next((line for _, line in lines if "HashMap has been loaded or computed" in line), "")
    report = {
        "listen_s": None if listening is None else round(listening, 2),
        "cpu_s": cpu_s,
        "peak_MiB": round(peak_kib / 1024),
        "index": index_line.split("] ", 1)[-1],
        "accounts_s": between("Loading account data.", "Accounts Data loading duration"),
        "lists_s": between("Accounts Data loading duration", "List Data loading duration"),
        "lists_read_s": between("Accounts Data loading duration", "Computing the parents references"),
        "lists_parents_s": between("Computing the parents references", "Merging the children lists"),
        "lists_merge_s": between("Merging the children lists", "List Data loading duration"),
        "qa_warnings_s": between("List Data loading duration", "Loading Programs."),
        "tracks_s": between("Registering all the tracks.", "Registered in"),
        "rest_of_preflight_s": None if listening is None or at("Registered in") is None
        else round(listening - at("Registered in"), 2),
    }
    print(json.dumps(report))
    if listening is None:
        sys.stderr.write("\n".join(line for _, line in lines[-20:]) + "\n")
        sys.exit(1)


if __name__ == "__main__":
    main()
