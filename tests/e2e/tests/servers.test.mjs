// The tests' own servers (no window): a request that goes wrong fails alone, and the server, and
// the run, go on. An 'error' left unheard on a child's pipe or a socket would end the whole run.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { execFileSync } from "node:child_process";
import http from "node:http";
import path from "node:path";
import { test } from "../lib/harness.mjs";
import { gitHttpServer } from "../lib/servers.mjs";

/** A request that may end in a cut connection: resolves to its status, or "cut". */
function request(url, { method = "GET", body = null, abortAfterHead = false } = {}) {
  return new Promise((resolve) => {
    const req = http.request(url, { method, headers: { "Content-Type": "application/x-git-receive-pack-request" } }, (res) => {
      if (abortAfterHead) {
        req.destroy();
        return resolve(res.statusCode);
      }
      res.resume();
      res.on("end", () => resolve(res.statusCode));
      res.on("error", () => resolve("cut"));
    });
    req.on("error", () => resolve("cut"));
    req.end(body);
  });
}

test("the git bridge: a body git never reads, a client gone mid-answer; the server serves on", async (ctx) => {
  const served = path.join(ctx.root, "served");
  execFileSync("git", ["init", "-q", "--bare", path.join(served, "origin.git")]);
  // A listing's first byte, then the rest held: the client goes away while it waits.
  const server = await gitHttpServer(served, {
    answer: (req, res, cgi) => {
      res.writeHead(cgi.status, cgi.headers);
      if (req.method === "GET") res.write(cgi.body.subarray(0, 1));
      else res.end(cgi.body);
    },
  });
  try {
    const refs = server.url("origin.git/info/refs?service=git-upload-pack");
    const cases = [
      // git answers that the repository is not there and exits without reading the 8 MiB body:
      // writing it to git's standard input fails (EPIPE).
      { what: "a push's body to a missing repository", url: server.url("missing.git/git-receive-pack"), method: "POST", body: crypto.randomBytes(8 << 20) },
      { what: "a client that leaves after the answer's head", url: refs, abortAfterHead: true },
    ];
    for (const c of cases) {
      for (let round = 0; round < 3; round++) {
        const status = await request(c.url, c);
        assert.ok(status === "cut" || status >= 200, `${c.what}: ${status}`);
      }
      assert.equal(await request(refs, { abortAfterHead: true }), 200, `the server still answers after ${c.what}`);
    }
  } finally {
    server.close();
  }
}, { window: false });
