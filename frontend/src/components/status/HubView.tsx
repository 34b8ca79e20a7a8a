// The main area while no repository is ready: opening, a failed opening, a repository that can
// no longer be read, or nothing open.
import { FolderGit2, TriangleAlert } from "lucide-react";
import { closeRepository } from "@/bridge/commands";
import { callCommand } from "@/components/notifications/reportFailure";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { useAppStateStore } from "@/stores/appStateStore";
import { repoDisplayName } from "@/stores/repositoryPaths";
import { useUiStore } from "@/stores/uiStore";

function Failure({ title, reason }: { title: string; reason: string }) {
  return (
    <div role="alert" className="flex flex-col items-center gap-2">
      <div className="flex h-20 w-20 items-center justify-center rounded-full bg-muted">
        <TriangleAlert className="h-10 w-10 text-red-400" aria-hidden />
      </div>
      <h2 className="text-xl font-semibold">{title}</h2>
      <p className="break-all text-sm text-muted-foreground">{reason}</p>
    </div>
  );
}

export function HubView() {
  const status = useAppStateStore((s) => s.applicationState?.app_repo_status ?? null);
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const openHub = <Button onClick={() => setActivePanel("repositoryHub")}>Open or Clone Repository</Button>;
  let body;
  if (status?.type === "InitialOpening") {
    body = (
      <>
        <Spinner size="lg" />
        <h2 className="text-xl font-semibold">Opening {repoDisplayName(status.path)}</h2>
        <p className="text-sm text-muted-foreground">Please wait while we load your repository...</p>
      </>
    );
  } else if (status?.type === "Unavailable") {
    body = (
      <>
        <Failure title={`${repoDisplayName(status.path)} is unavailable`} reason={status.reason} />
        <div className="flex gap-2">
          <Button onClick={() => void callCommand("Failed to close repository:", closeRepository)}>Close Repository</Button>
          <Button variant="outline" onClick={() => setActivePanel("repositoryHub")}>
            Open Another Repository
          </Button>
        </div>
      </>
    );
  } else if (status?.type === "OpenFailed") {
    body = (
      <>
        <Failure title={`Could not open ${repoDisplayName(status.path)}`} reason={status.reason} />
        {openHub}
      </>
    );
  } else {
    body = (
      <>
        <div className="flex h-20 w-20 items-center justify-center rounded-full bg-muted">
          <FolderGit2 className="h-10 w-10 text-muted-foreground" aria-hidden />
        </div>
        <h2 className="text-xl font-semibold">No Repository Open</h2>
        <p className="text-sm text-muted-foreground">Open an existing repository or clone a new one to get started</p>
        {openHub}
      </>
    );
  }
  return (
    <div className="flex h-full items-center justify-center p-6">
      <div className="flex w-full max-w-[28rem] flex-col items-center gap-4 text-center">{body}</div>
    </div>
  );
}
