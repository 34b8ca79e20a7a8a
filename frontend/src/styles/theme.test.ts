/// <reference types="node" />
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import path from "node:path";

const css = readFileSync(path.join(import.meta.dirname, "index.css"), "utf8");
const declared = (name: string) => css.match(new RegExp(`${name.replace(/[-]/g, "\\-")}:\\s*([^;]+);`))?.[1].trim();

describe("theme tokens", () => {
  it.each([
    ["--color-background", "#1e1e1e"],
    ["--color-foreground", "#d4d4d4"],
    ["--color-panel", "#252526"],
    ["--color-border", "#3c3c3c"],
    ["--color-input", "#3c3c3c"],
    ["--color-ring", "#007acc"],
    ["--color-primary", "#0e639c"],
    ["--color-primary-foreground", "#fff"],
    ["--color-secondary", "#252526"],
    ["--color-secondary-foreground", "#d4d4d4"],
    ["--color-destructive", "#f14c4c"],
    ["--color-destructive-foreground", "#fff"],
    ["--color-muted", "#252526"],
    ["--color-muted-foreground", "#969696"],
    ["--color-accent", "#2a2d2e"],
    ["--color-accent-foreground", "#d4d4d4"],
    ["--color-selection", "#094771"],
    ["--color-hover", "#2a2d2e"],
    ["--color-focus", "#007acc"],
    ["--text-xs", "11px"],
    ["--text-sm", "13px"],
    ["--text-base", "14px"],
    ["--text-lg", "16px"],
    ["--text-xl", "1.25rem"],
    ["--text-2xl", "1.5rem"],
    ["--radius-sm", "2px"],
    ["--radius-md", "4px"],
    ["--radius-lg", "6px"],
    ["--header-height", "35px"],
    ["--panel-header-height", "35px"],
    ["--status-bar-height", "35px"],
  ])("%s is %s", (name, value) => {
    expect(declared(name)).toBe(value);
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

  it("diff text uses a Linux monospace font before the others", () => {
    const rule = css.match(/\.diff-font\s*{[^}]*font-family:\s*([^;]+);/)![1];
    expect(rule.indexOf("DejaVu Sans Mono")).toBeLessThan(rule.indexOf("Consolas"));
  });
});
