#!/usr/bin/env python3
"""A loopback Git HTTP server that only lists references, for tests of what a client does with
the list (smart HTTP, protocol v0: the answer to GET <repo>/info/refs?service=...).

Modes:
  endless NAME_LENGTH   an answer that never ends: references refs/heads/e<n>, each name padded
                        with "x" to NAME_LENGTH characters, all naming one object
  refs FILE             the references of FILE ("<oid> <name>" per line, names as bytes: \\xNN
                        escapes allowed), then the end of the list

Any other request is answered 404. The chosen port is printed as the first line of standard
output, then "accepted" for every connection and "streaming" once an endless answer has sent
its first megabyte.

usage: advertising_server.py MODE ARG
"""
import sys

from stalling_server import say, serve_each_connection

OID = b"1111111111111111111111111111111111111111"
CAPS = b"multi_ack thin-pack side-band side-band-64k ofs-delta shallow no-progress include-tag"


def pkt(data):
    return b"%04x" % (len(data) + 4) + data


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def read_request(client):
    data = b""
    while b"\r\n\r\n" not in data:
        part = client.recv(65536)
        if not part:
            return None
        data += part
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def header(service):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/x-%s-advertisement\r\n"
            b"Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n" % service)


def serve(client, mode, arg):
    try:
        while True:
            line = read_request(client)
            if line is None:
                return
            if "/info/refs?service=" not in line:
                client.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                continue
            service = line.split("service=", 1)[1].split(" ", 1)[0].encode()
            client.sendall(header(service) + chunk(pkt(b"# service=" + service + b"\n") + b"0000"))
            if mode == "endless":
                endless(client, int(arg))
                return
            refs = []
            with open(arg, "rb") as listing:
                for entry in listing.read().splitlines():
                    oid, name = entry.split(b" ", 1)
                    refs.append((oid, name.decode("unicode_escape").encode("latin-1")))
            body = b""
            for i, (oid, name) in enumerate(refs):
                body += pkt(oid + b" " + name + (b"\0" + CAPS if i == 0 else b"") + b"\n")
            client.sendall(chunk(body + b"0000") + b"0\r\n\r\n")
    except OSError:
        pass
    finally:
        client.close()


def endless(client, length):
    sent = 0
    told = False
    n = 0
    while True:
        block = []
        for _ in range(1000):
            name = b"refs/heads/e%d" % n
            name += b"x" * max(0, length - len(name))
            block.append(pkt(OID + b" " + name + (b"\0" + CAPS if n == 0 else b"") + b"\n"))
            n += 1
        data = chunk(b"".join(block))
        client.sendall(data)
        sent += len(data)
        if not told and sent >= 1 << 20:
            told = True
            say("streaming")


def main():
    serve_each_connection(serve, sys.argv[1], sys.argv[2])


if __name__ == "__main__":
    main()
