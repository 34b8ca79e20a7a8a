// Renders the two commit panes against a scripted host, with a layout the tests control:
// every list is 540 px high (ten rows), rows stand where the virtual list puts them, and
// document.elementFromPoint answers the element a test points at.
import { render, screen, waitFor, within } from "@testing-library/react";
import { vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import { applyStatePayload } from "@/stores/appStateStore";
import { installFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { branchInfo, readyPayload } from "@/test-utils/statePayloads";
import type { ChangedFile, HeadState, ViewModelData } from "@/types/contracts";
import { CommitListPane } from "../CommitListPane";
import { cid, commitRecord, historyPage } from "./fixtures";

/** Histories by head: the workspace at cid(1) over cid(1..count), feature at cid(101) over cid(101..103). */
export function serveHistories(host: FakeHost, workspaceCount = 5) {
  host.answers.get_commit_history_page = (args) => {
    const head = parseInt(String(args.startCommitOid), 16);
    const total = head >= 100 ? 3 : workspaceCount;
    const all = Array.from({ length: total }, (_, i) => cid(head + i));
    const token = args.pageToken as string | null;
    const from = token === null ? 0 : all.indexOf(token) + 1;
    const ids = all.slice(from, from + Number(args.pageSize));
    return historyPage(ids, from + ids.length >= total ? null : ids[ids.length - 1]);
  };
  host.answers.get_commit_details = (args) => ({ commits: (args.ids as string[]).map((id) => commitRecord(id)), avatar_map: {} });
  host.answers.get_avatar_data = () => null;
}

export const dirtyFile = (path: string): ChangedFile => ({
  path,
  old_path: null,
  change_type: "Modified",
  content_hash: "h",
  conflict_status: { status: "Unconflicted" },
  before_size_bytes: 1,
  after_size_bytes: 2,
  is_submodule: false,
});

export function repositoryState(over: Partial<ViewModelData> & { head?: HeadState } = {}) {
  const { head, ...rest } = over;
  applyStatePayload(
    readyPayload({
      workspace_head: head ?? { type: "AttachedBranch", branch_ref: "refs/heads/main", head_oid: cid(1) },
      available_branches: [
        branchInfo("refs/heads/main", cid(1)),
        branchInfo("refs/heads/feature", cid(101)),
        branchInfo("refs/remotes/origin/main", cid(101), false),
      ],
      ...rest,
    }),
  );
}

let pointed: Element | null = null;
/** Makes document.elementFromPoint answer `element`. */
export const pointAt = (element: Element | null) => void (pointed = element);

export function installLayout() {
  pointed = null;
  Object.defineProperty(document, "elementFromPoint", { configurable: true, value: () => pointed });
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const wrapper = this.parentElement;
    if (/^(workspace|reference)-/.test(this.id) && wrapper?.style.top) {
      const top = parseFloat(wrapper.style.top);
      return { top, bottom: top + 54, height: 54, left: 0, right: 300, width: 300, x: 0, y: top, toJSON: () => ({}) };
    }
    return { top: 0, bottom: 540, height: 540, left: 0, right: 300, width: 300, x: 0, y: 0, toJSON: () => ({}) };
  });
}

export function renderPanes() {
  return render(
    <TooltipProvider>
      <div style={{ display: "flex" }}>
        <CommitListPane pane="workspace" />
        <CommitListPane pane="reference" />
      </div>
    </TooltipProvider>,
  );
}

export const paneOf = (pane: "workspace" | "reference") => document.querySelector(`section[data-pane="${pane}"]`) as HTMLElement;

export const rowOf = (pane: "workspace" | "reference", id: string) =>
  paneOf(pane).querySelector(`[data-commit-id="${id}"]`) as HTMLElement;

/** Waits until the pane shows `count` rows. */
export async function rowsShown(pane: "workspace" | "reference", count: number) {
  await waitFor(() => expect(within(paneOf(pane)).getAllByRole("option")).toHaveLength(count));
}

export { installFakeHost, screen };
