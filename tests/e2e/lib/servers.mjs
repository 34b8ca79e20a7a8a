// The tests' loopback servers, and `git http-backend` behind a small CGI bridge. A child or a
// connection that fails (git exits before it has read the request's body, the client goes away
// mid-answer, git cannot start) is logged and fails that request only: an 'error' event with no
// listener on a pipe or socket would end the whole run.
import { spawn } from "node:child_process";
import http from "node:http";

export function logServerError(what, error) {
  console.log(`     (test server: ${what}: ${error && error.message ? error.message : error})`);
}

/**
 * An HTTP server on 127.0.0.1 running `handler(req, res)`, listening once this resolves, with
 * every request's, answer's and connection's errors logged. Resolves to {server, origin, close()}.
 */
export async function loopbackServer(handler) {
  const server = http.createServer((req, res) => {
    req.on("error", (error) => logServerError(`request ${req.method} ${req.url}`, error));
    res.on("error", (error) => logServerError(`answer to ${req.method} ${req.url}`, error));
    handler(req, res);
  });
  server.on("clientError", (error, socket) => {
    logServerError("connection", error);
    socket.destroy();
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      server.off("error", reject);
      resolve();
    });
  });
  server.on("error", (error) => logServerError("server", error));
  return {
    server,
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

/** Ends a request whose answer could not be made: 502 when nothing was sent yet, else the connection cut. */
export function failRequest(res, what, error) {
  logServerError(what, error);
  if (res.headersSent) res.destroy();
  else res.writeHead(502, { "Content-Type": "text/plain" }).end(`${what} failed\n`);
}

/**
 * `git http-backend` serving the bare repositories under `projectRoot` for one request: its body
 * is `body` (a Buffer) or, without one, the request itself streamed. Resolves to the CGI answer
 * {status, headers, body}; rejects when git cannot run or gives no answer. A body git does not
 * read (it answers before, and exits) is no failure: the answer is what it said.
 */
export function httpBackend(projectRoot, req, body = null) {
  return new Promise((resolve, reject) => {
    const [pathInfo, query = ""] = req.url.split("?");
    const cgi = spawn("git", ["http-backend"], {
      env: {
        ...process.env,
        GIT_PROJECT_ROOT: projectRoot,
        GIT_HTTP_EXPORT_ALL: "1",
        PATH_INFO: pathInfo,
        QUERY_STRING: query,
        REQUEST_METHOD: req.method,
        CONTENT_TYPE: req.headers["content-type"] ?? "",
        ...(body ? { CONTENT_LENGTH: String(body.length) } : {}),
        REMOTE_ADDR: "127.0.0.1",
      },
    });
    const what = `git http-backend for ${req.method} ${req.url}`;
    let spawnError = null;
    cgi.on("error", (error) => (spawnError = error));
    cgi.stdin.on("error", (error) => logServerError(`${what}: its standard input`, error));
    cgi.stdout.on("error", (error) => logServerError(`${what}: its standard output`, error));
    cgi.stderr.on("error", (error) => logServerError(`${what}: its standard error`, error));
    const out = [];
    const err = [];
    cgi.stdout.on("data", (d) => out.push(d));
    cgi.stderr.on("data", (d) => err.push(d));
    cgi.on("close", (code, signal) => {
      if (spawnError) return reject(new Error(`${what} could not run: ${spawnError.message}`));
      const all = Buffer.concat(out);
      const split = all.indexOf("\r\n\r\n");
      if (split < 0) {
        return reject(new Error(`${what} ended (${signal ?? code}) without an answer: ${Buffer.concat(err).toString().trim()}`));
      }
      const headers = {};
      let status = 200;
      for (const line of all.subarray(0, split).toString().split("\r\n")) {
        const [k, ...v] = line.split(":");
        if (k.toLowerCase() === "status") status = parseInt(v.join(":"), 10);
        else headers[k] = v.join(":").trim();
      }
      resolve({ status, headers, body: all.subarray(split + 4) });
    });
    if (body) cgi.stdin.end(body);
    else req.pipe(cgi.stdin);
  });
}

/**
 * A git server on 127.0.0.1: `git http-backend` for every request, the whole body read first.
 * `answer(req, res, cgi)` sends the CGI answer (by default, as it stands); `hold(req)` may keep a
 * request waiting (its run is handed to the function it receives). Resolves to {url(name), close()}.
 */
export async function gitHttpServer(projectRoot, { answer = null, hold = null } = {}) {
  const send = answer ?? ((req, res, cgi) => res.writeHead(cgi.status, cgi.headers).end(cgi.body));
  const serve = (req, res, body) =>
    httpBackend(projectRoot, req, body).then((cgi) => send(req, res, cgi), (error) => failRequest(res, `${req.method} ${req.url}`, error));
  const { origin, close } = await loopbackServer((req, res) => {
    const chunks = [];
    req.on("data", (d) => chunks.push(d));
    req.on("end", () => {
      const run = () => serve(req, res, Buffer.concat(chunks));
      if (!hold || !hold(req, run)) run();
    });
  });
  return { url: (name) => `${origin}/${name}`, close };
}
