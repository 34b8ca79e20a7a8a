#!/usr/bin/env python3
"""A loopback Git HTTP server (smart HTTP, protocol v0) that lists references and answers a
fetch with a pack it makes up, for tests of what a client does with packs no honest server sends.

Modes:
  short REPO OMIT       lists the branches of the repository REPO; a fetch gets the objects its
                        wants reach and its haves do not (git rev-list --objects), but for the
                        object OMIT: a pack that lacks an object
  given REPO PACK       lists the branches of the repository REPO; a fetch gets the bytes of the
                        file PACK as they are, whatever it asked for (a crafted or damaged pack)
  endless [CLAIMED]     lists refs/heads/main naming an object nobody has; a fetch gets a pack
                        that claims CLAIMED objects (50,000,000 unless given) and sends small
                        distinct blobs without end

The answer carries no side band and no multi_ack: after the wants and haves, a "NAK", then the
pack. Any other request is answered 404. The chosen port is printed as the first line of standard
output, then "accepted" for every connection, "packing" when a pack starts, and "streaming" once
an endless pack has sent its first megabyte.

usage: pack_server.py MODE [ARGS...]
"""
import struct
import subprocess
import sys
import zlib

from advertising_server import chunk, header, pkt
from stalling_server import say, serve_each_connection

OID = b"2222222222222222222222222222222222222222"
CAPS = b"ofs-delta no-progress"
CLAIMED = 50_000_000


def read_request(client, pending):
    """The request line and body of the next request; None when the client has gone."""
    data = pending[0]
    while b"\r\n\r\n" not in data:
        part = client.recv(65536)
        if not part:
            return None
        data += part
    head, data = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    length = 0
    chunked = False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
        if name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
    body = b""
    if chunked:
        while True:
            while b"\r\n" not in data:
                data += client.recv(65536)
            size_line, data = data.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(data) < size + 2:
                data += client.recv(65536)
            body += data[:size]
            data = data[size + 2:]
            if size == 0:
                break
    else:
        while len(data) < length:
            part = client.recv(65536)
            if not part:
                return None
            data += part
        body, data = data[:length], data[length:]
    pending[0] = data
    return lines[0].decode("latin-1"), body


def pkt_lines(body):
    at = 0
    while at + 4 <= len(body):
        size = int(body[at:at + 4], 16)
        if size == 0:
            at += 4
            yield None
            continue
        yield body[at + 4:at + size]
        at += size


def git(repo, args, stdin=None):
    return subprocess.run(["git", "-C", repo] + args, input=stdin, stdout=subprocess.PIPE, check=True).stdout


def advertisement(mode, args):
    if mode == "endless":
        refs = [(OID, b"refs/heads/main")]
    else:
        listing = git(args[0], ["for-each-ref", "--format=%(objectname) %(refname)", "refs/heads"])
        refs = [tuple(line.split(b" ", 1)) for line in listing.splitlines()]
    body = b""
    for i, (oid, name) in enumerate(refs):
        body += pkt(oid + b" " + name + (b"\0" + CAPS if i == 0 else b"") + b"\n")
    return body + b"0000"


def short_pack(repo, omit, wants, haves):
    listing = git(repo, ["rev-list", "--objects"] + wants + ["--not"] + haves)
    ids = [line.split(b" ", 1)[0] for line in listing.splitlines()]
    kept = b"".join(i + b"\n" for i in ids if i != omit.encode())
    return git(repo, ["pack-objects", "--stdout", "-q"], kept)


def object_header(kind, size):
    byte = (kind << 4) | (size & 15)
    size >>= 4
    out = b""
    while size:
        out += bytes([byte | 0x80])
        byte = size & 0x7F
        size >>= 7
    return out + bytes([byte])


def endless(client, claimed):
    client.sendall(chunk(pkt(b"NAK\n")))
    client.sendall(chunk(b"PACK" + struct.pack(">II", 2, claimed)))
    sent = 0
    told = False
    n = 0
    while True:
        block = []
        for _ in range(2000):
            data = b"blob %d\n" % n
            block.append(object_header(3, len(data)) + zlib.compress(data, 1))
            n += 1
        data = chunk(b"".join(block))
        client.sendall(data)
        sent += len(data)
        if not told and sent >= 1 << 20:
            told = True
            say("streaming")


def serve(client, mode, args):
    pending = [b""]
    try:
        while True:
            request = read_request(client, pending)
            if request is None:
                return
            line, body = request
            if "/info/refs?service=git-upload-pack" in line:
                service = b"git-upload-pack"
                client.sendall(header(service) + chunk(pkt(b"# service=" + service + b"\n") + b"0000"))
                client.sendall(chunk(advertisement(mode, args)) + b"0\r\n\r\n")
                continue
            if not line.startswith("POST ") or "/git-upload-pack" not in line:
                client.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                continue
            wants, haves, done = [], [], False
            for item in pkt_lines(body):
                if item is None:
                    continue
                if item.startswith(b"want "):
                    wants.append(item[5:45].decode())
                elif item.startswith(b"have "):
                    haves.append(item[5:45].decode())
                elif item.startswith(b"done"):
                    done = True
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-git-upload-pack-result\r\n"
                           b"Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")
            if not done:
                client.sendall(chunk(pkt(b"NAK\n")) + b"0\r\n\r\n")
                continue
            say("packing")
            if mode == "endless":
                endless(client, int(args[0]) if args else CLAIMED)
                return
            if mode == "given":
                with open(args[1], "rb") as f:
                    client.sendall(chunk(pkt(b"NAK\n") + f.read()) + b"0\r\n\r\n")
                continue
            client.sendall(chunk(pkt(b"NAK\n") + short_pack(args[0], args[1], wants, haves)) + b"0\r\n\r\n")
    except OSError:
        pass
    finally:
        client.close()


def main():
    serve_each_connection(serve, sys.argv[1], sys.argv[2:])


if __name__ == "__main__":
    main()
