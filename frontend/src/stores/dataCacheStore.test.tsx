import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, renderHook, waitFor } from "@testing-library/react";
import { StrictMode } from "react";
import type { CommandResult, CommitDetailsResponse } from "@/types/contracts";
import { cachedCommit } from "@/test-utils/statePayloads";

vi.mock("@/bridge", () => ({
  getCommitDetails: vi.fn(),
  getAvatarData: vi.fn(),
  getHistoricalDiff: vi.fn(),
  getWorkspaceDiff: vi.fn(),
  getInMemoryConflictDiff: vi.fn(),
  getFileListForRange: vi.fn(),
  convertFileSrc: vi.fn((p: string) => `asset://localhost/${encodeURIComponent(p)}`),
}));

import * as bridge from "@/bridge";
import { useUiStore } from "./uiStore";
import { createEmptyCaches, useDataCacheStore } from "./dataCacheStore";
import { resetAvatarFailureLog, useAvatarUrl, useCommit } from "./dataHooks";
import { historicalDiffKey, inMemoryDiffKey, uncommittedDiffKey } from "./cacheKeys";

const mocked = vi.mocked(bridge);
const commit = (id: string) => cachedCommit(id);
const ok = <T,>(data: T): CommandResult<T> => ({ success: true, data });

beforeEach(() => {
  vi.clearAllMocks();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  useDataCacheStore.setState(createEmptyCaches());
});

describe("data cache actions", () => {
  it("ingests commits and converts avatar paths to asset URLs", () => {
    const store = useDataCacheStore.getState();
    store.ingestCommitData([commit("c1"), commit("c2")], { "a@x": "/home/u/av/1.png" });
    expect(useDataCacheStore.getState().getCommit("c2")?.title).toBe("t c2");
    expect(useDataCacheStore.getState().getAvatarUrl("a@x")).toBe("asset://localhost/%2Fhome%2Fu%2Fav%2F1.png");
    expect(useDataCacheStore.getState().getAvatarUrl("nobody@x")).toBeNull();
  });

  it.each([
    [null, ""],
    ["", ""],
    ["/p.png", "asset://localhost/%2Fp.png"],
  ])("setAvatarUrl(%j) stores %j", (path, url) => {
    useDataCacheStore.getState().setAvatarUrl("e@x", path);
    expect(useDataCacheStore.getState().getAvatarUrl("e@x")).toBe(url);
  });

  it("each change publishes a new map object", () => {
    const before = useDataCacheStore.getState().commits;
    useDataCacheStore.getState().ingestCommitData([commit("c1")], {});
    expect(useDataCacheStore.getState().commits).not.toBe(before);
  });

  it("stores and reads histories by repository and head", () => {
    const h = { commitIds: ["c1"], nextPageToken: "c1", isComplete: false };
    useDataCacheStore.getState().setHistory("/r/a", "h1", h);
    expect(useDataCacheStore.getState().getHistory("/r/a", "h1")).toEqual(h);
    expect(useDataCacheStore.getState().getHistory("/r/a", null)).toBeUndefined();
    // The same head in another repository is another history.
    expect(useDataCacheStore.getState().getHistory("/r/b", "h1")).toBeUndefined();
    expect(useDataCacheStore.getState().commitHistories.has("history:%2Fr%2Fa:h1")).toBe(true);
  });

  it("evictDiffsForPaths removes only working-directory diffs of the given paths", () => {
    const s = useDataCacheStore.getState();
    const keys = {
      wd: uncommittedDiffKey("/r/a", "h", "a:b.txt", "1"),
      wdOld: uncommittedDiffKey("/r/a", "h0", "a:b.txt", "0"),
      wdOther: uncommittedDiffKey("/r/a", "h", "a", "1"),
      hist: historicalDiffKey("/r/a", "x", "y", "a:b.txt"),
      mem: inMemoryDiffKey("/r/a", "op", "a:b.txt"),
    };
    for (const k of Object.values(keys)) s.setStreamableDiffLoading(k);
    useDataCacheStore.getState().evictDiffsForPaths(["a:b.txt"]);
    const diffs = useDataCacheStore.getState().streamableDiffs;
    expect(Object.fromEntries(Object.entries(keys).map(([n, k]) => [n, diffs.has(k)]))).toEqual({
      wd: false,
      wdOld: false,
      wdOther: true,
      hist: true,
      mem: true,
    });
  });
});

describe("useCommit batching", () => {
  function Row({ id }: { id: string }) {
    const { data, isLoading } = useCommit(id);
    return <div data-testid={id}>{data ? data.title : isLoading ? "loading" : "none"}</div>;
  }

  it("rows asking for uncached commits in one render send one request", async () => {
    let answer!: (r: CommandResult<CommitDetailsResponse>) => void;
    mocked.getCommitDetails.mockReturnValue(new Promise((r) => (answer = r)));
    useDataCacheStore.getState().ingestCommitData([commit("cached")], {});
    const view = render(
      <>
        <Row id="c1" />
        <Row id="c2" />
        <Row id="c3" />
        <Row id="cached" />
        <Row id="c1" />
      </>,
    );
    await waitFor(() => expect(mocked.getCommitDetails).toHaveBeenCalledTimes(1));
    expect(mocked.getCommitDetails.mock.calls[0][0]).toEqual(["c1", "c2", "c3"]);
    expect(view.getByTestId("c2").textContent).toBe("loading");
    expect(view.getByTestId("cached").textContent).toBe("t cached");
    await act(async () => answer(ok({ commits: [commit("c1"), commit("c2"), commit("c3")], avatar_map: {} })));
    expect(view.getByTestId("c2").textContent).toBe("t c2");
  });

  it("StrictMode's doubled effects still send each id once", async () => {
    mocked.getCommitDetails.mockResolvedValue(ok({ commits: [commit("s1")], avatar_map: {} }));
    const view = render(
      <StrictMode>
        <Row id="s1" />
      </StrictMode>,
    );
    await waitFor(() => expect(view.getByTestId("s1").textContent).toBe("t s1"));
    expect(mocked.getCommitDetails).toHaveBeenCalledTimes(1);
    expect(mocked.getCommitDetails).toHaveBeenCalledWith(["s1"]);
  });

  it.each([
    ["a failure value", () => Promise.resolve({ success: false, error: { Generic: "x" } }), "Failed to fetch commit details in fallback batch:"],
    ["an exception", () => Promise.reject(new Error("x")), "Error fetching commit details:"],
  ])("%s is logged, shown as an error toast, and the row keeps loading", async (_l, impl, logged) => {
    mocked.getCommitDetails.mockImplementation(impl as never);
    const view = render(<Row id="c9" />);
    await waitFor(() => expect(console.error).toHaveBeenCalledWith(logged, expect.anything()));
    expect(view.getByTestId("c9").textContent).toBe("loading");
    expect(useUiStore.getState().notifications.at(-1)).toMatchObject({ message: "Failed to load commit details: x", variant: "error" });
  });
});

describe("useCommit", () => {
  it("a row does not render again when other commits are ingested, only when its own arrives", () => {
    let renders = 0;
    renderHook(() => {
      renders += 1;
      return useCommit("c1");
    });
    mocked.getCommitDetails.mockReturnValue(new Promise(() => {}));
    const before = renders;
    act(() => useDataCacheStore.getState().ingestCommitData([commit("c2"), commit("c3")], {}));
    expect(renders).toBe(before);
    act(() => useDataCacheStore.getState().ingestCommitData([commit("c1")], {}));
    expect(renders).toBe(before + 1);
  });
});

describe("useAvatarUrl", () => {
  it("remembers a null answer as the empty url and does not ask again", async () => {
    mocked.getAvatarData.mockResolvedValue(ok(null));
    const { result, rerender } = renderHook(({ email }) => useAvatarUrl(email, "Name"), { initialProps: { email: "n@x" } });
    await waitFor(() => expect(useDataCacheStore.getState().avatarUrls.has("n@x")).toBe(true));
    expect(useDataCacheStore.getState().getAvatarUrl("n@x")).toBe("");
    rerender({ email: "n@x" });
    expect(result.current).toBeNull();
    expect(mocked.getAvatarData).toHaveBeenCalledTimes(1);
    expect(mocked.getAvatarData).toHaveBeenCalledWith("n@x", "Name");
  });

  it("rows of one author share the request under way", async () => {
    let answer: (r: CommandResult<string | null>) => void = () => {};
    mocked.getAvatarData.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    const rows = [1, 2, 3].map(() => renderHook(() => useAvatarUrl("s@x", "S")));
    rows[0].unmount();
    const late = renderHook(() => useAvatarUrl("s@x", "S"));
    expect(mocked.getAvatarData).toHaveBeenCalledTimes(1);
    await act(async () => answer(ok("/avatars/s.png")));
    for (const row of [...rows.slice(1), late]) expect(row.result.current).toBe("asset://localhost/%2Favatars%2Fs.png");
    expect(mocked.getAvatarData).toHaveBeenCalledTimes(1);
  });

  it("yields the asset URL once the answer arrives", async () => {
    mocked.getAvatarData.mockResolvedValue(ok("/avatars/x.png"));
    const { result } = renderHook(() => useAvatarUrl("y@x", "Y"));
    expect(result.current).toBeNull();
    await waitFor(() => expect(result.current).toBe("asset://localhost/%2Favatars%2Fx.png"));
  });

  it("a failed lookup falls back to no avatar without asking again, and only the first failure is logged", async () => {
    resetAvatarFailureLog();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    mocked.getAvatarData.mockResolvedValueOnce({ success: false, error: { Generic: "no" } });
    mocked.getAvatarData.mockRejectedValueOnce(new Error("gone"));
    const first = renderHook(() => useAvatarUrl("z@x", "Z"));
    renderHook(() => useAvatarUrl("w@x", "W"));
    await waitFor(() => expect(useDataCacheStore.getState().avatarUrls.has("w@x")).toBe(true));
    await waitFor(() => expect(useDataCacheStore.getState().avatarUrls.has("z@x")).toBe(true));
    first.unmount();
    const again = renderHook(() => useAvatarUrl("z@x", "Z"));
    await act(async () => {});
    expect(again.result.current).toBeNull();
    expect(mocked.getAvatarData).toHaveBeenCalledTimes(2);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][0])).toContain("z@x");
  });
});
