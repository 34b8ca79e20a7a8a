#!/usr/bin/env python3
"""A loopback server that stops answering, for tests of transfers that must not wait forever.

Modes:
  silent             accept every connection and never send a byte
  prefix TEXT        send TEXT (with \\n escapes) on every connection, then nothing more
  relay PORT LIMIT   relay every connection to 127.0.0.1:PORT in both directions until LIMIT
                     bytes have passed (both ways together), then relay nothing more

Connections are held open until the server is stopped. The chosen port is printed as the
first line of standard output, then "accepted" for every connection and "stalled" when a
relay stops.

usage: stalling_server.py MODE [ARGS...]
"""
import socket
import sys
import threading

held = []


def log(text):
    try:
        sys.stderr.write("stalling-server: " + text + "\n")
        sys.stderr.flush()
    except OSError:
        pass


def say(text):
    # A reader that has gone (the test stopped listening) costs the line, not the server.
    try:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    except OSError as error:
        log("could not say %r: %s" % (text, error))


def relay(client, port, limit):
    upstream = socket.create_connection(("127.0.0.1", port))
    held.append(upstream)
    state = {"bytes": 0, "stopped": False}
    lock = threading.Lock()

    def pump(source, target):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                return
            if not data:
                with lock:
                    if not state["stopped"]:
                        try:
                            target.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
                return
            with lock:
                if state["stopped"]:
                    return
                room = limit - state["bytes"]
                if len(data) >= room:
                    data = data[:room]
                    state["stopped"] = True
                state["bytes"] += len(data)
            try:
                target.sendall(data)
            except OSError:
                return
            if state["stopped"]:
                say("stalled")
                return

    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()


def listening_socket():
    """A socket listening on a free loopback port, the port said as the first line."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    say(str(server.getsockname()[1]))
    return server


def serve_each_connection(serve, *args):
    """Listens (listening_socket) and serves every connection on a thread of its own."""
    server = listening_socket()
    while True:
        client, _ = server.accept()
        say("accepted")
        threading.Thread(target=serve, args=(client, *args), daemon=True).start()


def main():
    mode = sys.argv[1]
    server = listening_socket()
    while True:
        try:
            client, _ = server.accept()
        except OSError as error:
            log("accept failed: %s" % error)
            continue
        held.append(client)
        say("accepted")
        # A connection that fails (the client gone, the relayed server refusing) is closed and
        # logged; the server goes on with the next.
        try:
            if mode == "prefix":
                client.sendall(sys.argv[2].encode().decode("unicode_escape").encode("latin-1"))
            elif mode == "relay":
                relay(client, int(sys.argv[2]), int(sys.argv[3]))
        except OSError as error:
            log("connection failed: %s" % error)
            held.remove(client)
            client.close()


if __name__ == "__main__":
    main()
