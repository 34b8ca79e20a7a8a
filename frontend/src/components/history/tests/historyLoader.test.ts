import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import type { CommitHistoryPage } from "@/types/contracts";
import { HistoryLoader } from "../historyLoader";
import { cid, deferred, historyPage, idRange } from "./fixtures";

let host: FakeHost;
const REPO = "/work/repo";
const flush = () => new Promise((r) => setTimeout(r, 0));
const pageCalls = () => host.callsOf("get_commit_history_page");

/** Answers each page request from a history of `total` commits numbered from `first`. */
function serveHistory(first: number, total: number) {
  host.answers.get_commit_history_page = (args) => {
    const all = idRange(first, total);
    const token = args.pageToken as string | null;
    const from = token === null ? 0 : all.indexOf(token) + 1;
    const ids = all.slice(from, from + (args.pageSize as number));
    const last = from + ids.length >= total;
    return historyPage(ids, last ? null : ids[ids.length - 1]);
  };
}

/** Page requests answered only when the test says so, in any order. */
function holdPages() {
  const held: { args: Record<string, unknown>; answer: ReturnType<typeof deferred<CommitHistoryPage>> }[] = [];
  host.answers.get_commit_history_page = (args) => {
    const answer = deferred<CommitHistoryPage>();
    held.push({ args, answer });
    return answer.promise;
  };
  return held;
}

beforeEach(() => {
  resetStores();
  host = installFakeHost();
  muteConsole("log", "debug", "warn", "error");
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

describe("paging a head's history", () => {
  it("asks 50 commits from the head; a next page with nothing read ahead asks its 50 and 250 to keep ahead, after the last one's token", async () => {
    serveHistory(1, 120);
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    expect(loader.getState()).toMatchObject({ isLoading: true, commitIds: [], isStale: false });
    await flush();
    expect(pageCalls()).toEqual([{ startCommitOid: cid(1), pageSize: 50, pageToken: null }]);
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 50), isLoading: false, hasNextPage: true });
    expect(useDataCacheStore.getState().getCommit(cid(50))?.id).toBe(cid(50));

    loader.fetchNextPage();
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 50), isLoading: true });
    loader.fetchNextPage(); // ignored while the rows asked are on their way
    await flush();
    expect(pageCalls()).toEqual([
      { startCommitOid: cid(1), pageSize: 50, pageToken: null },
      { startCommitOid: cid(1), pageSize: 300, pageToken: cid(50) },
    ]);
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 100), isLoading: false, hasNextPage: true, nextPageToken: null });
    // The rest was read with it: shown from memory, and the cache holds all that is loaded.
    loader.fetchNextPage();
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 120), hasNextPage: false });
    expect(useDataCacheStore.getState().getHistory(REPO, cid(1))).toEqual({ commitIds: idRange(1, 120), nextPageToken: null, isComplete: true });
    loader.fetchNextPage();
    await flush();
    expect(pageCalls()).toHaveLength(2);
  });

  it("reads ahead once the list nears the end: the next pages are shown at once, and reading goes on 250 rows ahead", async () => {
    serveHistory(1, 1000);
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    await flush();
    loader.loadAhead();
    loader.loadAhead(); // one request at a time
    await flush();
    expect(pageCalls().slice(1)).toEqual([{ startCommitOid: cid(1), pageSize: 250, pageToken: cid(50) }]);
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 50), isLoading: false, hasNextPage: true });

    const shown: number[] = [];
    for (let i = 0; i < 19; i++) {
      loader.fetchNextPage();
      shown.push(loader.getState().commitIds.length); // before any answer
      await flush();
    }
    expect(shown).toEqual(Array.from({ length: 19 }, (_, i) => 100 + 50 * i));
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 1000), hasNextPage: false, isLoading: false });
    // Each request asked what was missing for 250 rows ahead, never a row twice.
    const asked = pageCalls().slice(1);
    expect(asked.every((c) => Number(c.pageSize) >= 125 && Number(c.pageSize) <= 250)).toBe(true);
    expect(new Set(asked.map((c) => c.pageToken)).size).toBe(asked.length);
  });

  it("a larger step asks what it shows and what is kept ahead at once; showing ahead reads 1,000 ahead, 500 at most per request", async () => {
    serveHistory(1, 5000);
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    await flush();
    loader.fetchNextPage(250);
    await flush();
    expect(loader.getState().commitIds).toHaveLength(300);
    expect(pageCalls().slice(1).map((c) => c.pageSize)).toEqual([500]);
    loader.fetchNextPage(250);
    expect(loader.getState().commitIds).toHaveLength(550);
    await flush();
    // Shown ahead while the user stays at the end: 1,000 are read ahead for it.
    loader.showAhead(250);
    for (let i = 0; i < 4; i++) await flush();
    expect(pageCalls().slice(1).map((c) => c.pageSize)).toEqual([500, 250, 500, 500]);
    loader.showAhead(0);
    const asked = pageCalls().length;
    for (let i = 0; i < 8; i++) loader.fetchNextPage();
    await flush();
    expect(pageCalls()).toHaveLength(asked);
  });

  it("a branch under 50 commits takes one request, and coming back to it takes none", async () => {
    serveHistory(1, 7);
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    await flush();
    expect(useDataCacheStore.getState().getHistory(REPO, cid(1))?.isComplete).toBe(true);
    serveHistory(100, 3);
    loader.setHead(REPO, cid(100));
    await flush();
    loader.setHead(REPO, cid(1));
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 7), isLoading: false, isStale: false, hasNextPage: false });
    expect(pageCalls()).toHaveLength(2);
  });

  it("a complete cached history of 120 shows 50, 100, then 120 without requests", () => {
    useDataCacheStore.getState().setHistory(REPO, cid(1), { commitIds: idRange(1, 120), nextPageToken: null, isComplete: true });
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    const shown = [loader.getState().commitIds.length];
    loader.fetchNextPage();
    shown.push(loader.getState().commitIds.length);
    loader.fetchNextPage();
    shown.push(loader.getState().commitIds.length);
    expect(shown).toEqual([50, 100, 120]);
    expect(loader.getState().hasNextPage).toBe(false);
    expect(pageCalls()).toHaveLength(0);
  });

  it("an incomplete cached history shows all it holds and goes on from its token", async () => {
    useDataCacheStore.getState().setHistory(REPO, cid(1), { commitIds: idRange(1, 50), nextPageToken: cid(50), isComplete: false });
    serveHistory(1, 60);
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 50), hasNextPage: true, isLoading: false });
    loader.fetchNextPage();
    await flush();
    expect(pageCalls()).toEqual([{ startCommitOid: cid(1), pageSize: 300, pageToken: cid(50) }]);
    expect(loader.getState().commitIds).toEqual(idRange(1, 60));
  });

  it("a failed next page keeps what is shown and its token; Retry asks the same page again", async () => {
    serveHistory(1, 120);
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    await flush();
    const serve = host.answers.get_commit_history_page;
    host.answers.get_commit_history_page = reject({ Generic: "RepositoryNotOpen" });
    loader.fetchNextPage();
    await flush();
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 50), isLoading: false, hasNextPage: true, nextPageToken: cid(50) });
    expect(loader.getState().error).toMatchObject({ page: "next" });
    expect(loader.getState().error?.message).toContain("RepositoryNotOpen");
    expect(console.error).toHaveBeenCalledWith("Failed to fetch additional commit history page:", { Generic: "RepositoryNotOpen" });
    loader.fetchNextPage(); // scrolling does not hammer a failing back end
    await flush();
    expect(pageCalls()).toHaveLength(2);

    host.answers.get_commit_history_page = serve;
    loader.retry();
    await flush();
    expect(pageCalls()[2]).toEqual({ startCommitOid: cid(1), pageSize: 300, pageToken: cid(50) });
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 100), hasNextPage: true, error: null });
    loader.setHead(REPO, null);
    expect(loader.getState()).toMatchObject({ oid: null, commitIds: [], isStale: false, isLoading: false });
  });

  it("a read-ahead that fails while nobody waits is told when the list reaches the end, and Retry asks it again", async () => {
    serveHistory(1, 400);
    const serve = host.answers.get_commit_history_page;
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    await flush();
    loader.loadAhead();
    await flush(); // rows 51..300 read ahead
    host.answers.get_commit_history_page = reject({ Generic: "RepositoryNotOpen" });
    // Shown up to 300; reading on after cid(300) starts once fewer than 125 wait, and fails unseen.
    for (let i = 0; i < 5; i++) {
      loader.fetchNextPage();
      await flush();
    }
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 300), error: null, isLoading: false });
    expect(pageCalls().at(-1)).toMatchObject({ pageToken: cid(300) });
    const calls = pageCalls().length;
    loader.fetchNextPage(); // the end of what is loaded: now the failure shows, without asking again
    expect(loader.getState().error).toMatchObject({ page: "next" });
    expect(pageCalls()).toHaveLength(calls);

    host.answers.get_commit_history_page = serve;
    loader.retry();
    await flush();
    expect(pageCalls()[calls]).toMatchObject({ pageToken: cid(300) });
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 350), error: null });
  });

  it.each([
    ["a failure value", reject({ Generic: "RepositoryNotOpen" })],
    ["an exception", () => Promise.reject(new Error("boom"))],
  ])("a failed first page (%s) is an error, not an empty history, and is asked again by Retry or the same head", async (_what, failing) => {
    host.answers.get_commit_history_page = failing;
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    await flush();
    expect(loader.getState()).toMatchObject({ commitIds: [], isLoading: false, error: { page: "first" } });
    serveHistory(1, 60);
    loader.retry();
    expect(loader.getState()).toMatchObject({ isLoading: true, error: null });
    await flush();
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 50), error: null });

    host.answers.get_commit_history_page = failing;
    loader.setHead(REPO, cid(300));
    await flush();
    expect(loader.getState().error).toMatchObject({ page: "first" });
    serveHistory(300, 2);
    loader.setHead(REPO, cid(300)); // the next broadcast of the same head asks again
    await flush();
    expect(loader.getState()).toMatchObject({ commitIds: idRange(300, 2), error: null });
  });
});

describe("answers for a head that is no longer shown", () => {
  it("moving to an uncached head keeps the old list, stale, until the new head's page arrives", async () => {
    serveHistory(1, 10);
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    await flush();
    const held = holdPages();
    loader.setHead(REPO, cid(200));
    expect(loader.getState()).toMatchObject({ oid: cid(200), commitIds: idRange(1, 10), isStale: true, isLoading: true });
    held[0].answer.resolve(historyPage(idRange(200, 3), null));
    await flush();
    expect(loader.getState()).toMatchObject({ commitIds: idRange(200, 3), isStale: false, isLoading: false });
  });

  it("a failed first page takes the other head's stale list off the screen", async () => {
    serveHistory(1, 10);
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    await flush();
    host.answers.get_commit_history_page = () => Promise.reject(new Error("boom"));
    loader.setHead(REPO, cid(200));
    await flush();
    expect(loader.getState()).toMatchObject({ oid: cid(200), commitIds: [], isStale: false, isLoading: false, error: { page: "first" } });
  });

  it("after A, B, A a late first page of the first A is dropped, never shown twice", async () => {
    const held = holdPages();
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1)); // A, request 0
    loader.setHead(REPO, cid(300)); // B, request 1
    loader.setHead(REPO, cid(1)); // A again, request 2
    held[2].answer.resolve(historyPage(idRange(1, 50), cid(50)));
    await flush();
    expect(loader.getState().commitIds).toEqual(idRange(1, 50));
    held[0].answer.resolve(historyPage(idRange(1, 50), cid(50)));
    held[1].answer.resolve(historyPage(idRange(300, 5), null));
    await flush();
    expect(loader.getState()).toMatchObject({ oid: cid(1), commitIds: idRange(1, 50), isLoading: false });
    expect(useDataCacheStore.getState().getHistory(REPO, cid(300))).toBeUndefined();
  });

  it("a late next page of an earlier visit is dropped and leaves the current loading flag alone", async () => {
    useDataCacheStore.getState().setHistory(REPO, cid(1), { commitIds: idRange(1, 50), nextPageToken: cid(50), isComplete: false });
    const held = holdPages();
    const loader = new HistoryLoader();
    loader.setHead(REPO, cid(1));
    loader.fetchNextPage(); // request 0: the page after cid(50), first visit
    loader.setHead(REPO, cid(300)); // request 1
    loader.setHead(REPO, cid(1)); // from the cache
    loader.fetchNextPage(); // request 2: the same page, second visit
    expect(held.map((h) => h.args.pageToken)).toEqual([cid(50), null, cid(50)]);
    held[0].answer.resolve(historyPage(idRange(51, 50), cid(100)));
    await flush();
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 50), isLoading: true });
    held[2].answer.resolve(historyPage(idRange(51, 50), cid(100)));
    await flush();
    expect(loader.getState()).toMatchObject({ commitIds: idRange(1, 100), isLoading: false });
    expect(new Set(loader.getState().commitIds).size).toBe(100);
  });
});
