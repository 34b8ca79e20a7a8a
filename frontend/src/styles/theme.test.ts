/// <reference types="node" />
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";

const css = readFileSync(path.join(import.meta.dirname, "index.css"), "utf8");
const declared = (name: string) => css.match(new RegExp(`${name.replace(/[-]/g, "\\-")}:\\s*([^;]+);`))?.[1].trim();

const PALETTE = /^(slate|gray|zinc|neutral|stone|red|orange|amber|yellow|lime|green|emerald|teal|cyan|sky|blue|indigo|violet|purple|fuchsia|pink|rose)-(50|[1-9]00|950)$/;
const BUILT_IN_COLOURS = new Set(["white", "black", "transparent", "current", "inherit"]);
// Words after these prefixes that name no colour: sizes, sides, styles.
const NOT_COLOURS = new Set(["xs", "sm", "base", "md", "lg", "xl", "2xl", "none", "center", "left", "right", "t", "b", "l", "r", "x", "y", "inset", "dashed", "gradient-to-t", "gradient-to-b", "b-2", "t-2"]);

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return e.name === "test-utils" ? [] : sourceFiles(full);
    return /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [full] : [];
  });
}

describe("theme tokens", () => {
  it("every colour a component's classes name is a theme token or a built-in colour", () => {
    const tokens = new Set([...css.matchAll(/--color-([a-z-]+):/g)].map((m) => m[1]));
    const unknown = new Set<string>();
    for (const file of sourceFiles(path.join(import.meta.dirname, ".."))) {
      const text = readFileSync(file, "utf8").replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
      for (const m of text.matchAll(/(?<=["'`\s:])(?:bg|text|border|ring|from|to|via|outline|fill|stroke|divide|placeholder)-([a-z][a-z0-9-]*?)(?:\/\d+)?(?=["'`\s])/g)) {
        const name = m[1];
        if (tokens.has(name) || PALETTE.test(name) || BUILT_IN_COLOURS.has(name) || NOT_COLOURS.has(name)) continue;
        unknown.add(`${path.basename(file)}: ${m[0]}`);
      }
    }
    expect([...unknown]).toEqual([]);
  });

  it("turns the dark variant on by class, not by the system preference", () => {
    expect(css).toContain("@custom-variant dark (&:where(.dark, .dark *));");
    expect(css).not.toContain("prefers-color-scheme");
  });

  it("stops spinning and transitions, but not the context-menu animation, under reduced motion", () => {
    const reduced = css.slice(css.indexOf("@media (prefers-reduced-motion: reduce)"));
    expect(reduced).toMatch(/\.animate-spin,\s*\.animate-pulse\s*{\s*animation: none;/);
    expect(reduced).toMatch(/\.transition-colors/);
    expect(reduced).not.toContain("ContextMenuContent");
    expect(reduced).not.toMatch(/\.transition\s*[,{]/);
  });

  it.each([
    ["--font-sans", ["Cantarell", "Noto Sans", "DejaVu Sans"], ["Segoe UI", "-apple-system"]],
    ["--font-mono", ["DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono"], ["SF Mono", "Cascadia Code"]],
  ])("%s names fonts of a Linux desktop before those of other systems", (name, linux, others) => {
    const families = declared(name)!.split(",").map((f) => f.trim().replace(/"/g, ""));
    const last = Math.max(...linux.map((f) => families.indexOf(f)));
    expect(linux.every((f) => families.includes(f))).toBe(true);
    for (const f of others) expect(families.indexOf(f)).toBeGreaterThan(last);
    expect(families.at(-1)).toMatch(/^(sans-serif|monospace)$/);
  });
});
