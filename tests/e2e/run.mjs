// Runs every test file under tests/ against the given git-stravel binary.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { runAll } from "./lib/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.argv[2];
const filter = process.argv[3];
if (!binary || !fs.existsSync(binary)) {
  console.error(`end-to-end: git-stravel binary not found: ${binary}`);
  process.exit(1);
}
for (const file of fs.readdirSync(path.join(here, "tests")).filter((f) => f.endsWith(".test.mjs")).sort()) {
  await import(path.join(here, "tests", file));
}
const ok = await runAll({ binary: path.resolve(binary), artifacts: path.join(here, "artifacts"), filter });
process.exit(ok ? 0 : 1);
