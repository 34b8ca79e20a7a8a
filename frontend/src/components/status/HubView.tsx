// The main area while no repository is ready.
import { FolderGit2 } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { useAppStateStore } from "@/stores/appStateStore";
import { repoDisplayName } from "@/stores/repositoryPaths";
import { useUiStore } from "@/stores/uiStore";

export function HubView() {
  const status = useAppStateStore((s) => s.applicationState?.app_repo_status ?? null);
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  return (
    <div className="flex h-full items-center justify-center p-6">
      <div className="flex w-full max-w-[28rem] flex-col items-center gap-4 text-center">
        {status?.type === "InitialOpening" ? (
          <>
            <Spinner size="lg" />
            <h2 className="text-xl font-semibold">Opening {repoDisplayName(status.path)}</h2>
            <p className="text-sm text-muted-foreground">Please wait while we load your repository...</p>
          </>
        ) : (
          <>
            <div className="flex h-20 w-20 items-center justify-center rounded-full bg-muted">
              <FolderGit2 className="h-10 w-10 text-muted-foreground" aria-hidden />
            </div>
            <h2 className="text-xl font-semibold">No Repository Open</h2>
            <p className="text-sm text-muted-foreground">Open an existing repository or clone a new one to get started</p>
            <Button onClick={() => setActivePanel("repositoryHub")}>Open or Clone Repository</Button>
          </>
        )}
      </div>
    </div>
  );
}
