import { describe, expect, it } from "vitest";
import { LruMap } from "./lruMap";

const filled = (cap: number, keys: string[]) => keys.reduce((m, k) => m.set(k, k.toUpperCase()), LruMap.create<string, string>(cap));

describe("LruMap", () => {
  it.each([0, -1, 0.5, NaN])("refuses capacity %s", (cap) => {
    expect(() => LruMap.create(cap)).toThrow("Capacity must be at least 1.");
  });

  it.each([
    ["evicts the least recently written when nothing was read", [], "a"],
    ["a read protects the entry", ["get a"], "b"],
    ["a rewrite protects the entry", ["set a"], "b"],
    ["reads of several entries leave the unread one to go", ["get b", "get a"], "c"],
    ["a peek does not count as a use", ["peek a"], "a"],
  ])("%s", (_label, ops, evicted) => {
    let m = filled(3, ["a", "b", "c"]);
    for (const op of ops as string[]) {
      const [verb, key] = op.split(" ");
      if (verb === "get") m.get(key);
      else if (verb === "peek") m.peek(key);
      else m = m.set(key, "again");
    }
    m = m.set("d", "D");
    expect(m.size).toBe(3);
    expect(m.has(evicted as string)).toBe(false);
    expect(m.has("d")).toBe(true);
  });

  it("capacity 1 keeps only the newest entry", () => {
    const m = filled(1, ["a", "b"]);
    expect(m.keys()).toEqual(["b"]);
  });

  it("a 51st file list evicts the least recently used, not the oldest inserted", () => {
    let m = LruMap.create<string, number>(50);
    for (let i = 0; i < 50; i++) m = m.set(`k${i}`, i);
    m.get("k0");
    m = m.set("k50", 50);
    expect(m.has("k0")).toBe(true);
    expect(m.has("k1")).toBe(false);
    expect(m.keys()[0]).toBe("k50");
    expect(m.keys()[1]).toBe("k0");
  });

  it("each change yields a new object over the same contents", () => {
    const first = filled(5, ["a"]);
    const second = first.set("b", "B");
    expect(second).not.toBe(first);
    expect(first.get("b")).toBe("B");
    const third = second.deleteWhere((k) => k === "a");
    expect(third).not.toBe(second);
    expect(first.has("a")).toBe(false);
  });

  it("deleteWhere removes entries and their recency nodes", () => {
    let m = filled(3, ["a", "b", "c"]);
    m = m.deleteWhere((_k, v) => v !== "B");
    expect(m.keys()).toEqual(["b"]);
    m = m.set("x", "X").set("y", "Y").set("z", "Z");
    expect(m.keys()).toEqual(["z", "y", "x"]);
    m = m.deleteWhere(() => true);
    expect(m.size).toBe(0);
    expect(m.keys()).toEqual([]);
    m = m.set("n", "N");
    expect(m.keys()).toEqual(["n"]);
  });
});
