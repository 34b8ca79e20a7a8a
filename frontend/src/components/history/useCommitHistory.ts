// The history of one head, as a pane shows it.
import { useEffect, useState, useSyncExternalStore } from "react";
import { HistoryLoader } from "./historyLoader";

export function useCommitHistory(headOid: string | null) {
  const [loader] = useState(() => new HistoryLoader());
  useEffect(() => loader.setHead(headOid), [loader, headOid]);
  const state = useSyncExternalStore(loader.subscribe, loader.getState);
  return {
    commitIds: state.commitIds,
    isStale: state.isStale,
    isLoading: state.isLoading,
    hasNextPage: state.hasNextPage,
    error: state.error,
    fetchNextPage: loader.fetchNextPage,
    showAhead: loader.showAhead,
    loadAhead: loader.loadAhead,
    retry: loader.retry,
  };
}
