// The history of one head of the open repository, as a pane shows it.
import { useEffect, useState, useSyncExternalStore } from "react";
import { HistoryLoader } from "./historyLoader";

export function useCommitHistory(repositoryPath: string | null, headOid: string | null) {
  const [loader] = useState(() => new HistoryLoader());
  useEffect(() => loader.setHead(repositoryPath, headOid), [loader, repositoryPath, headOid]);
  const state = useSyncExternalStore(loader.subscribe, loader.getState);
  return {
    commitIds: state.commitIds,
    isStale: state.isStale,
    isLoading: state.isLoading,
    hasNextPage: state.hasNextPage,
    error: state.error,
    loadingToEnd: state.loadingToEnd,
    fetchNextPage: loader.fetchNextPage,
    fetchAll: loader.fetchAll,
    stopFetchAll: loader.stopFetchAll,
    showAhead: loader.showAhead,
    loadAhead: loader.loadAhead,
    retry: loader.retry,
  };
}
