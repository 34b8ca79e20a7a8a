#!/usr/bin/env python3
"""Serves the bare repositories under a folder through `git http-backend` on 127.0.0.1.

Every request needs HTTP basic auth with the given user and password; without it the
server answers 401 with a WWW-Authenticate challenge, as a real Git host does. Request
bodies may be sent with a Content-Length or chunked. The chosen port is printed as the
first line of standard output.

usage: git_http_server.py ROOT USER PASSWORD
"""
import base64
import http.server
import os
import subprocess
import sys


def read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        chunks = []
        while True:
            size_line = handler.rfile.readline().strip()
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                break
            chunks.append(handler.rfile.read(size))
            handler.rfile.readline()
        return b"".join(chunks)
    length = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(length) if length else b""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = ""
    expected = ""

    def log_message(self, fmt, *args):
        sys.stderr.write("git-http: " + (fmt % args) + "\n")

    def authorised(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Basic "):
            return None
        try:
            decoded = base64.b64decode(header[6:]).decode("utf-8")
        except Exception:
            return None
        return decoded.split(":", 1)[0] if decoded == self.expected else None

    def challenge(self, body):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="git"')
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_git(self):
        # A request that fails ends alone, logged: a client gone mid-answer, a body that is not
        # HTTP, git unable to start. The server goes on with the others.
        try:
            self.serve_git()
        except (BrokenPipeError, ConnectionResetError) as error:
            self.log_message("client went away: %s", error)
            self.close_connection = True

    def serve_git(self):
        try:
            body = read_body(self)
        except ValueError as error:
            self.log_message("unreadable request body: %s", error)
            self.send_error(400, "unreadable request body")
            return
        user = self.authorised()
        if user is None:
            self.challenge(b"authentication required\n")
            return
        path, _, query = self.path.partition("?")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": self.root,
            "GIT_HTTP_EXPORT_ALL": "1",
            "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_CONFIG_GLOBAL": "/dev/null",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_USER": user,
            "REMOTE_ADDR": self.client_address[0],
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_PROTOCOL": "HTTP/1.1",
        }
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        try:
            # communicate() takes a body git does not read (it answers and exits first) as no failure.
            proc = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True)
        except OSError as error:
            self.log_message("git http-backend could not run: %s", error)
            self.send_error(502, "git http-backend could not run")
            return
        raw = proc.stdout
        sep = raw.find(b"\r\n\r\n")
        sep_len = 4
        if sep < 0:
            sep = raw.find(b"\n\n")
            sep_len = 2
        if sep < 0:
            self.send_error(500, "bad CGI output")
            return
        status = 200
        headers = []
        for line in raw[:sep].decode("latin-1").splitlines():
            if not line.strip():
                continue
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            else:
                headers.append((name.strip(), value.strip()))
        payload = raw[sep + sep_len:]
        self.send_response(status)
        for name, value in headers:
            if name.lower() != "content-length":
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = handle_git
    do_POST = handle_git


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: git_http_server.py ROOT USER PASSWORD\n")
        return 2
    Handler.root = os.path.abspath(sys.argv[1])
    Handler.expected = sys.argv[2] + ":" + sys.argv[3]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
