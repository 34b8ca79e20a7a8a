// Page-side cost of taking one history page of 50 at depth 20,000, without drawing: ingesting its
// commit records into the commit cache, appending its ids to the shown list and caching the
// history. Run: npx vitest bench --run bench/historyIngest.bench.ts (printed, never asserted).
import { bench, describe } from "vitest";
import { createEmptyCaches, useDataCacheStore } from "@/stores/dataCacheStore";
import { cachedCommit } from "@/test-utils/statePayloads";

const id = (n: number) => n.toString(16).padStart(40, "0");
const shown = Array.from({ length: 20_000 }, (_, i) => id(i + 1));
const page = Array.from({ length: 50 }, (_, i) => cachedCommit(id(20_001 + i), { title: `Change ${i}: adjust part of the history benchmark` }));
const pageIds = page.map((c) => c.id);
const avatars = Object.fromEntries(page.map((c, i) => [`person${i}@example.com`, `/avatars/${i}.png`]));

describe("one history page at depth 20,000", () => {
  bench("ingest 50 commit records and their avatars", () => useDataCacheStore.getState().ingestCommitData(page, avatars), {
    setup: () => useDataCacheStore.setState(createEmptyCaches()),
  });
  bench("append 50 ids to 20,000 shown ids and cache the history", () => {
    const ids = shown.concat(pageIds);
    useDataCacheStore.getState().setHistory(id(1), { commitIds: ids, nextPageToken: ids[ids.length - 1], isComplete: false });
  });
  bench("parse the page's JSON answer", () => JSON.parse(json));
});

const json = JSON.stringify({ ok: true, value: { commit_ids: pageIds, next_page_token: pageIds[49], hydrated_commits: page, avatar_map: avatars } });
