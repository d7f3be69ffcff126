#!/usr/bin/env python3
"""An SMTP server on a free loopback port for the mail tests.

Usage: smtp_capture.py PORT_FILE COUNT

Writes the port it listens on into PORT_FILE (renamed into place once complete), takes
COUNT messages, refuses a message holding a line over 998 characters as real servers do
("Line too long"), and prints one JSON object per message as Python's email parser reads
it: headers, addresses, decoded parts, the longest line of the message and of each of its
header fields (folded lines included), and the parser's defects.
"""
import base64
import json
import os
import socket
import sys
from email import policy
from email.parser import BytesParser

LINE_LIMIT = 998


def describe(raw, longest):
    msg = BytesParser(policy=policy.default).parsebytes(bytes(raw))
    header_lines = {}
    name = ""
    for line in bytes(raw).split(b"\r\n\r\n", 1)[0].split(b"\r\n"):
        if not line[:1].isspace():
            name = line.split(b":", 1)[0].decode("latin-1")
        header_lines[name] = max(header_lines.get(name, 0), len(line))
    out = {
        "longestLine": longest,
        "longestHeaderLines": header_lines,
        "date": str(msg["Date"]) if msg["Date"] else None,
        "dateReads": bool(msg["Date"] and msg["Date"].datetime),
        "messageId": str(msg["Message-ID"]) if msg["Message-ID"] else None,
        "subject": str(msg["Subject"]),
        "from": [[a.display_name, a.addr_spec] for a in msg["From"].addresses],
        "to": [[a.display_name, a.addr_spec] for a in msg["To"].addresses],
        "defects": [type(d).__name__ for d in msg.defects],
        "parts": [],
    }
    for name in ("Subject", "From", "To", "Date", "Message-ID"):
        header = msg[name]
        if header is not None:
            out["defects"] += [name + ":" + type(d).__name__ for d in header.defects]
    for part in msg.walk():
        if part.is_multipart():
            continue
        out["defects"] += [type(d).__name__ for d in part.defects]
        entry = {
            "type": part.get_content_type(),
            "encoding": part.get("Content-Transfer-Encoding"),
            "filename": part.get_filename(),
        }
        if part.get_content_maintype() == "text":
            entry["content"] = part.get_content().replace("\r\n", "\n")
        else:
            entry["base64"] = base64.b64encode(part.get_content()).decode()
        out["parts"].append(entry)
    return out


def serve(conn, count, results):
    reader = conn.makefile("rb")

    def say(line):
        conn.sendall(line.encode() + b"\r\n")

    say("220 capture ESMTP")
    while True:
        line = reader.readline()
        if not line:
            return
        command = line.rstrip(b"\r\n").decode("latin-1")
        verb = command.split(" ", 1)[0].upper()
        if verb == "EHLO":
            say("250-capture")
            say("250-AUTH PLAIN")
            say("250 8BITMIME")
        elif verb == "HELO":
            say("250 capture")
        elif verb == "AUTH":
            if len(command.split()) < 3:
                say("334 ")
                reader.readline()
            say("235 accepted")
        elif verb in ("MAIL", "RCPT", "RSET", "NOOP"):
            say("250 ok")
        elif verb == "DATA":
            say("354 go on")
            raw, longest = bytearray(), 0
            while True:
                data = reader.readline()
                if not data or data == b".\r\n":
                    break
                body = data[:-2] if data.endswith(b"\r\n") else data
                longest = max(longest, len(body))
                raw += (body[1:] if body.startswith(b".") else body) + b"\r\n"
            if longest > LINE_LIMIT:
                say("552 Line too long")
                results.append({"refused": "Line too long", "longestLine": longest})
            else:
                say("250 queued")
                results.append(describe(raw, longest))
        elif verb == "QUIT":
            say("221 bye")
            return
        else:
            say("502 not here")


def main():
    port_file, count = sys.argv[1], int(sys.argv[2])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    server.settimeout(120)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    results = []
    while len(results) < count:
        conn, _ = server.accept()
        conn.settimeout(60)
        with conn:
            serve(conn, count, results)
    for result in results:
        print(json.dumps(result))


if __name__ == "__main__":
    main()
