// Long histories of a large project's shape, written at once by git fast-import: a first-parent
// line on main where every few commits a topic branch is merged, each topic forked from the line
// a little further down; dates rise along the line, so git log's date order interleaves the topics
// with it as it does in such projects.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { GIT_ENV } from "./harness.mjs";

const START = 1704067200;
const STEP = 600;

/**
 * Writes the history into the repository at `repo` (initialised, branch main) and checks main out.
 * `line`: commits on the first-parent line; every `topicEvery`-th of them merges a topic of
 * `topicLength` commits forked `forkBack` line commits further down. Each commit changes one file.
 * Returns the marks' commit ids by line index: `lineIds[i]` is the i-th commit of the line (0 the root).
 */
export function writeTopicHistory(repo, { line, topicEvery = 3, topicLength = 2, forkBack = 40, label = (i) => `line ${i}` }) {
  const out = [];
  const mark = (i) => `:${i + 1}`;
  let nextMark = line + 1;
  const block = (ref, m, when, message, file, text, from, merge) => {
    out.push(`commit ${ref}`, `mark ${m}`, `author E2E Tester <e2e@example.com> ${when} +0000`,
      `committer E2E Tester <e2e@example.com> ${when} +0000`, `data ${Buffer.byteLength(message)}`, message);
    if (from) out.push(`from ${from}`);
    if (merge) out.push(`merge ${merge}`);
    out.push(`M 100644 inline ${file}`, `data ${Buffer.byteLength(text)}`, text, "");
  };
  for (let i = 0; i < line; i++) {
    const when = START + i * STEP;
    let merge = null;
    if (i > forkBack && i % topicEvery === 0) {
      // The topic: forked from the line forkBack commits down, dated between that and this merge.
      let from = mark(i - forkBack);
      const span = (forkBack * STEP) / (topicLength + 1);
      for (let k = 1; k <= topicLength; k++) {
        const m = `:${nextMark++}`;
        block(`refs/heads/topic`, m, Math.round(START + (i - forkBack) * STEP + k * span) - 1, `topic ${i}.${k}`, `topics/t${i}.txt`, `${k}\n`, from, null);
        from = m;
      }
      merge = from;
    }
    block("refs/heads/main", mark(i), when, merge ? `Merge topic ${i}` : label(i), "line.txt", `${i}\n`, i > 0 ? mark(i - 1) : null, merge);
  }
  out.push("done", "");
  const marksFile = `${repo}/.git/e2e-marks`;
  execFileSync("git", ["fast-import", "--quiet", "--done", `--export-marks=${marksFile}`], {
    cwd: repo, input: out.join("\n"), env: { ...process.env, ...GIT_ENV }, maxBuffer: 1 << 30,
  });
  execFileSync("git", ["branch", "-q", "-D", "topic"], { cwd: repo, env: { ...process.env, ...GIT_ENV } });
  execFileSync("git", ["reset", "-q", "--hard", "main"], { cwd: repo, env: { ...process.env, ...GIT_ENV } });
  const marks = new Map();
  for (const entry of fs.readFileSync(marksFile, "utf8").trim().split("\n")) {
    const [m, id] = entry.split(" ");
    marks.set(m, id);
  }
  return { lineIds: Array.from({ length: line }, (_, i) => marks.get(mark(i))) };
}
