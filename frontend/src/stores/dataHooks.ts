// Hooks that read commits and avatars from the caches and ask the back end for what is missing.
import { useEffect, useState } from "react";
import { getAvatarData, getCommitDetails } from "@/bridge";
import type { CachedCommit } from "@/types/contracts";
import { failureMessage } from "@/components/notifications/reportFailure";
import { useDataCacheStore } from "./dataCacheStore";
import { useUiStore } from "./uiStore";

const showCommitFailure = (failure: unknown) =>
  useUiStore.getState().addNotification(`Failed to load commit details: ${failureMessage(failure)}`, "error");

const pendingCommitIds = new Set<string>();
let flushScheduled = false;

/** Sends one get_commit_details for every id asked for since the last flush. */
export async function flushCommitBatch(): Promise<void> {
  const ids = [...pendingCommitIds];
  pendingCommitIds.clear();
  flushScheduled = false;
  if (ids.length === 0) return;
  console.log(`Batching commit fetch for ${ids.length} commits:`, ids);
  try {
    const result = await getCommitDetails(ids);
    if (result.success) {
      const { commits, avatar_map } = result.data;
      useDataCacheStore.getState().ingestCommitData(commits, avatar_map);
      console.log(`Cached ${commits.length} commits with ${Object.keys(avatar_map ?? {}).length} avatar URLs`);
    } else {
      console.error("Failed to fetch commit details in fallback batch:", result.error);
      showCommitFailure(result.error);
    }
  } catch (e) {
    console.error("Error fetching commit details:", e);
    showCommitFailure(e);
  }
}

export function requestCommit(id: string): void {
  pendingCommitIds.add(id);
  if (!flushScheduled) {
    flushScheduled = true;
    queueMicrotask(() => void flushCommitBatch());
  }
}

export function useCommit(id: string | null | undefined): { data: CachedCommit | undefined; isLoading: boolean } {
  // Subscribed to this one record: ingesting other commits (a history page) re-renders no row.
  const data = useDataCacheStore((s) => (id ? s.commits.get(id) : undefined));
  const [requestedFor, setRequestedFor] = useState<string | null>(null);

  useEffect(() => {
    if (!id || data) return;
    setRequestedFor(id);
    requestCommit(id);
  }, [id, data]);

  return { data, isLoading: !data && !!id && requestedFor === id };
}

let avatarFailureLogged = false;

/** For tests: a fresh page has logged no avatar failure. */
export const resetAvatarFailureLog = () => void (avatarFailureLogged = false);

/**
 * A failed avatar lookup counts as "no avatar": the row keeps its initials and the address is
 * not asked again while its entry is cached. Only the first failure is logged, so a back end
 * that cannot answer does not fill the log with one line per row.
 */
function avatarFailed(email: string, failure: unknown): void {
  useDataCacheStore.getState().setAvatarUrl(email, null);
  if (avatarFailureLogged) return;
  avatarFailureLogged = true;
  console.warn(`[Avatars] Failed to fetch the avatar of ${email} (later failures are not logged):`, failure);
}

/** Avatar lookups under way, by address: every row of one author shares the one request. */
const avatarRequests = new Map<string, Promise<void>>();

function requestAvatar(email: string, name: string): Promise<void> {
  const inFlight = avatarRequests.get(email);
  if (inFlight) return inFlight;
  const request = (async () => {
    try {
      const result = await getAvatarData(email, name);
      if (result.success) useDataCacheStore.getState().setAvatarUrl(email, result.data);
      else avatarFailed(email, result.error);
    } catch (e) {
      avatarFailed(email, e);
    } finally {
      avatarRequests.delete(email);
    }
  })();
  avatarRequests.set(email, request);
  return request;
}

export function useAvatarUrl(email: string | null | undefined, name: string): string | null {
  // Subscribed to this address alone: an answer for another one re-renders no other avatar.
  const entry = useDataCacheStore((s) => (email ? s.avatarUrls.get(email) : undefined));
  const url = entry?.url ?? null;
  const known = email ? entry !== undefined : true;

  useEffect(() => {
    if (!email || known) return;
    void requestAvatar(email, name);
  }, [email, name, known]);

  return url ? url : null;
}
