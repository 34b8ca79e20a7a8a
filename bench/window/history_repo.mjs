// A linear history of N commits (82,000 by default, about the git project's size), built with
// `git fast-import` in one pass: each commit changes one of 200 small files, authored by one of
// 60 people, at fixed dates one minute apart. Reused when it already exists with N commits.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const count = (dir) => {
  try {
    return Number(execFileSync("git", ["-C", dir, "rev-list", "--count", "HEAD"], { encoding: "utf8" }).trim());
  } catch {
    return -1;
  }
};

export async function historyRepository(dir, commits = 82_000) {
  if (count(dir) === commits) return dir;
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  execFileSync("git", ["init", "-q", "-b", "main", dir]);
  const importer = spawn("git", ["-C", dir, "fast-import", "--quiet"], { stdio: ["pipe", "inherit", "inherit"] });
  const done = new Promise((resolve, reject) =>
    importer.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`git fast-import exited with ${code}`)))),
  );
  const start = 1_600_000_000;
  let chunk = "";
  const flush = async (force = false) => {
    if (!force && chunk.length < 1 << 20) return;
    if (!importer.stdin.write(chunk)) await new Promise((r) => importer.stdin.once("drain", r));
    chunk = "";
  };
  for (let i = 1; i <= commits; i++) {
    const who = i % 60;
    const when = start + i * 60;
    const message = `Change ${i}: adjust part ${i % 200} of the history benchmark\n`;
    const content = `line ${i}\n`;
    chunk +=
      `commit refs/heads/main\nmark :${i}\n` +
      `author Person ${who} <person${who}@example.com> ${when} +0000\n` +
      `committer Person ${who} <person${who}@example.com> ${when} +0000\n` +
      `data ${Buffer.byteLength(message)}\n${message}` +
      (i > 1 ? `from :${i - 1}\n` : "") +
      `M 644 inline part${i % 200}.txt\ndata ${Buffer.byteLength(content)}\n${content}\n`;
    await flush();
  }
  await flush(true);
  importer.stdin.end();
  await done;
  execFileSync("git", ["-C", dir, "checkout", "-q", "-f", "main"]);
  return dir;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const dir = path.resolve(process.argv[2] ?? "/tmp/stravel-history-82k");
  const t0 = Date.now();
  await historyRepository(dir, Number(process.argv[3] ?? 82_000));
  console.log(`${dir}: ${count(dir)} commits (${Date.now() - t0} ms)`);
}
