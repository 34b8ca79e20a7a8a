import { describe, expect, it } from "vitest";
import { squashErrorText, squashPrefill } from "../SquashDialog";
import { commitRecord } from "./fixtures";

describe("squash dialog texts", () => {
  it("prefills the title from every title and the description from the non-empty bodies, target first", () => {
    const a = commitRecord("a", { title: "A", body: "word" });
    const b = commitRecord("b", { title: "B", body: "" });
    const t = commitRecord("t", { title: "T", body: null });
    expect(squashPrefill([a, b], t)).toEqual({ title: `Squash "A", "B" into "T"`, body: "word" });
    expect(squashPrefill([a], commitRecord("t", { title: "T", body: "tb" })).body).toBe("tb\n---\nword");
  });

  it.each([
    [{ Panic: { message: "boom" } }, "boom"],
    [{ BranchNotFound: { name: "x" } }, "Branch not found: x"],
    [{ CommitNotFound: { oid: "abc" } }, "Commit not found: abc"],
    [{ Generic: "busy" }, "busy"],
    [{ Git: "locked" }, "locked"],
    [{ Terminal: "gone" }, "gone"],
    [{ NetworkError: { message: "down" } }, "down"],
  ])("error %j", (error, text) => {
    expect(squashErrorText(error as never)).toBe(text);
  });
});
