import { describe, expect, it } from "vitest";
import { render, screen } from "@testing-library/react";
import { buildDocument } from "@/test-utils/diffFixtures";
import type { DiffEntry, FileListEntry } from "@/stores/dataCacheStore";
import { uncommittedDiffKey, historicalDiffKey } from "@/stores/cacheKeys";
import type { WorkflowContext } from "@/stores/workflowContext";
import type { ChangedFile } from "@/types/contracts";
import { formatBytes, shortenOid, truncateText } from "./format";
import { choosePresentation, type DataToRender, type PresentationInputs } from "./presentation";
import { DiffPanel } from "./DiffPanel";

const REPO = "/work/repo";

const file = (path: string, over: Partial<ChangedFile> = {}): ChangedFile => ({
  path,
  old_path: null,
  change_type: "Modified",
  content_hash: "h",
  conflict_status: { status: "Unconflicted" },
  before_size_bytes: 2048,
  after_size_bytes: 512,
  is_submodule: false,
  ...over,
});

function inputs(over: Partial<PresentationInputs> & { entries?: Record<string, DiffEntry> }): PresentationInputs {
  const entries = over.entries ?? {};
  return {
    context: { type: "workspace" },
    selectedFiles: new Set(),
    repositoryPath: REPO,
    headOid: "a".repeat(40),
    workingDirectory: [file("a.txt"), file("b.txt"), file("nohash.txt", { content_hash: null })],
    inMemoryConflict: null,
    diffs: { peek: (k: string) => entries[k] },
    fileLists: { peek: (_: string) => undefined as FileListEntry | undefined },
    ...over,
  };
}

const HEAD = "a".repeat(40);

const textEntry = (): DiffEntry => {
  const document = buildDocument([{ text: "x", type: 1, c_idx: 0, new_ln: 1 }]);
  return { status: "live", data: { view_type: "Text", text_buffer: "", line_metas: [], metadata: document.metadata }, document };
};

describe("choosing what the diff pane shows", () => {
  const aKey = uncommittedDiffKey(REPO, HEAD, "a.txt", "h");

  it("shows a live working-directory diff as interactive and remembers it with its basis", () => {
    const r = choosePresentation(inputs({ selectedFiles: new Set(["a.txt"]), entries: { [aKey]: textEntry() } }), null);
    expect(r.key).toBe(aKey);
    expect(r.remember).toBe(true);
    expect(r.presentation.presentationState).toBe("SHOWING_LIVE");
    expect(r.presentation.dataToRender).toMatchObject({ viewType: "Diff", isInteractive: true, stagingBasis: { headOid: HEAD, contentHash: "h" } });
  });

  it("keeps the last view dimmed while the next loads, and shows an error undimmed", () => {
    const last = choosePresentation(inputs({ selectedFiles: new Set(["a.txt"]), entries: { [aKey]: textEntry() } }), null).presentation.dataToRender;
    const loading = choosePresentation(inputs({ selectedFiles: new Set(["b.txt"]) }), last);
    expect(loading.presentation).toEqual({ presentationState: "SHOWING_STALE", dataToRender: last });
    const bKey = uncommittedDiffKey(REPO, HEAD, "b.txt", "h");
    const failed = choosePresentation(inputs({ selectedFiles: new Set(["b.txt"]), entries: { [bKey]: { status: "error", error: "boom" } } }), last);
    expect(failed.presentation.presentationState).toBe("SHOWING_LIVE");
    expect(failed.presentation.dataToRender).toMatchObject({ viewType: "Error", message: "boom" });
    expect(failed.remember).toBe(false);
  });

  it.each<[string, Partial<PresentationInputs>, Partial<DataToRender>]>([
    ["no selection", {}, { viewType: "EmptyPlaceholder", message: "Select a file to view its diff." }],
    ["a file without a content hash", { selectedFiles: new Set(["nohash.txt"]) }, { viewType: "EmptyPlaceholder" }],
    ["a loading file", { selectedFiles: new Set(["b.txt"]) }, { viewType: "LoadingSpinner", message: "Loading diff..." }],
    ["several files", { selectedFiles: new Set(["a.txt", "b.txt", "gone.txt"]) }, { viewType: "MultiFileAggregate" }],
    ["the unsupported context", { context: { type: "unsupported" } as WorkflowContext, selectedFiles: new Set(["a.txt"]) }, { viewType: "EmptyPlaceholder" }],
  ])("%s without a previous view", (_, over, expected) => {
    const r = choosePresentation(inputs(over), null);
    expect(r.presentation.presentationState).toBe("SHOWING_LIVE");
    expect(r.presentation.dataToRender).toMatchObject(expected);
  });

  it("keys historical diffs by base, tip and path and never offers staging there", () => {
    const ctx: WorkflowContext = { type: "historical", baseOid: null, tipOid: "c".repeat(40), view: { mode: "single_commit_inspection", commitOid: "c".repeat(40) } };
    const key = historicalDiffKey(REPO, null, "c".repeat(40), "a.txt");
    const r = choosePresentation(inputs({ context: ctx, selectedFiles: new Set(["a.txt"]), entries: { [key]: textEntry() } }), null);
    expect(r.key).toBe(key);
    expect(r.presentation.dataToRender).toMatchObject({ viewType: "Diff", isInteractive: false, stagingBasis: null });
  });

  it("asks a renamed file's historical diff with its old path from the file list", () => {
    const base = "b".repeat(40);
    const tip = "c".repeat(40);
    const ctx: WorkflowContext = { type: "historical", baseOid: base, tipOid: tip, view: { mode: "single_commit_inspection", commitOid: tip } };
    const list: FileListEntry = {
      status: "live",
      data: [file("new.adoc", { change_type: "Renamed", old_path: "old.txt" }), file("kept.txt", { old_path: "ignored" })],
    } as FileListEntry;
    const over = { context: ctx, fileLists: { peek: () => list } };
    expect(choosePresentation(inputs({ ...over, selectedFiles: new Set(["new.adoc"]) }), null).key).toBe(historicalDiffKey(REPO, base, tip, "new.adoc", "old.txt"));
    expect(choosePresentation(inputs({ ...over, selectedFiles: new Set(["kept.txt"]) }), null).key).toBe(historicalDiffKey(REPO, base, tip, "kept.txt"));
  });
});

describe("summaries", () => {
  it.each([
    [0, "0 B"],
    [null, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [-1536, "-1.5 KB"],
    [1024 * 1024, "1 MB"],
    [5 * 1024 ** 4, "5 TB"],
  ])("formatBytes(%s) = %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it("shortens texts and ids", () => {
    expect(truncateText("abcdef", 6)).toBe("abcdef");
    expect(truncateText("abcdefg", 6)).toBe("abc...");
    expect(shortenOid("0123456789abcdef")).toBe("0123456789abcdef");
    expect(shortenOid("0123456789abcdef0")).toBe("01234567...9abcdef0");
  });

  const panel = (data: Partial<DataToRender>) =>
    render(
      <DiffPanel
        presentation={{
          presentationState: "SHOWING_LIVE",
          dataToRender: {
            viewType: "Diff",
            filePath: "img/logo.png",
            diffContent: null,
            message: null,
            isInteractive: false,
            activeFileDetails: null,
            selectedFileDetails: [],
            textDocument: null,
            stagingBasis: null,
            ...data,
          },
        }}
      />,
    );

  it("a binary file that shrank shows the change in green", () => {
    panel({ diffContent: { view_type: "Binary" }, activeFileDetails: file("img/logo.png") });
    expect(screen.getByText("Binary File")).toBeInTheDocument();
    expect(screen.getByText("-1.5 KB")).toHaveClass("text-green-400");
    expect(screen.getByText("logo.png")).toBeInTheDocument();
    expect(screen.getByText("img")).toBeInTheDocument();
  });

  it("a submodule without ids shows the unchanged pointer; a binary conflict without metadata says so", () => {
    panel({
      diffContent: { view_type: "Submodule", before_oid: null, after_oid: null, is_initialized: true, has_dirty_workdir: false, url: null },
    });
    expect(screen.getByText("Pointer unchanged (None)")).toBeInTheDocument();
  });

  it("a binary conflict without conflict metadata is reported unavailable", () => {
    panel({ diffContent: { view_type: "BinaryConflict" }, activeFileDetails: file("img/logo.png") });
    expect(screen.getByText("Binary conflict data unavailable.")).toBeInTheDocument();
  });
});
