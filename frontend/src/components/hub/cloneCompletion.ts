// The end of a clone. The back end drops a finished clone's entry and lists the repository, often
// before its last progress reached the page; the page then draws the clone's card once more at
// 100% for a moment and tells, in a notice, which repository was cloned.
import { useEffect } from "react";
import { create } from "zustand";
import { useAppStateStore } from "@/stores/appStateStore";
import { repoDisplayName } from "@/stores/repositoryPaths";
import { useUiStore } from "@/stores/uiStore";
import type { RepositoryEntry } from "@/types/contracts";
import { backgroundOperations, type ProvisioningEntry } from "./hubRows";

/** How long a finished clone's card stays drawn at 100%. */
export const FINISHED_CARD_MS = 2500;
export const CLONE_COMPLETED_STEP = "Clone completed";

/** The clones of `previous` the back end has dropped and now lists as repositories (not failed ones). */
export function finishedClones(previous: RepositoryEntry[], entries: RepositoryEntry[]): ProvisioningEntry[] {
  const running = new Set(backgroundOperations(entries).map((e) => e.operation_id));
  const listed = new Set(entries.filter((e) => e.status !== "Provisioning").map((e) => e.path));
  return backgroundOperations(previous).filter((e) => !running.has(e.operation_id) && listed.has(e.path));
}

/** The finished clones' cards, drawn at 100%. */
export const useFinishedClones = create<{ cards: ProvisioningEntry[] }>()(() => ({ cards: [] }));

function finish(entry: ProvisioningEntry): void {
  const card: ProvisioningEntry = { ...entry, progress_percent: 1, current_step: CLONE_COMPLETED_STEP };
  useFinishedClones.setState((s) => ({ cards: [...s.cards.filter((c) => c.operation_id !== entry.operation_id), card] }));
  useUiStore.getState().addNotification(`Repository cloned: ${repoDisplayName(entry.path)}`, "success");
  setTimeout(() => {
    useFinishedClones.setState((s) => ({ cards: s.cards.filter((c) => c !== card) }));
  }, FINISHED_CARD_MS);
}

/** Follows the repository entries and finishes each clone that ends well. */
export function useCloneCompletion(): void {
  useEffect(
    () =>
      useAppStateStore.subscribe((state, previous) => {
        const entries = state.applicationState?.repository_entries;
        const before = previous.applicationState?.repository_entries;
        if (!entries || !before || entries === before) return;
        for (const entry of finishedClones(before, entries)) finish(entry);
      }),
    [],
  );
}
