// The diff pane: header with counts and the file's name, body by the kind of view.
import { useConflictMetadata } from "@/stores/appStateHooks";
import { PanelHeader } from "@/components/ui/panel-header";
import { cn } from "@/components/ui/cn";
import { DiffRenderer } from "@/diff/renderer";
import type { DataToRender, Presentation } from "./presentation";
import { BinaryConflictView, BinaryFileView, LfsFileView, MultiFileSummary, PlaceholderMessage, SubmoduleView } from "./summaries";

function HeaderContent({ data }: { data: DataToRender }) {
  const doc = data.diffContent?.view_type === "Text" ? data.textDocument : null;
  const path = data.viewType === "MultiFileAggregate" ? null : data.filePath;
  const title =
    data.viewType === "MultiFileAggregate"
      ? `${data.selectedFileDetails.length} Files Selected`
      : path
        ? path.slice(path.lastIndexOf("/") + 1)
        : "Diff Viewer";
  const dir = path && path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : null;
  return (
    <div className="flex min-w-0 items-center gap-2 text-sm">
      {doc && (
        <>
          <span className="text-green-400">+{doc.totalAdditions}</span>
          <span className="text-red-400">-{doc.totalDeletions}</span>
        </>
      )}
      <span className="truncate font-medium">{title}</span>
      {dir && <span className="truncate text-muted-foreground">{dir}</span>}
    </div>
  );
}

function Body({ data, live }: { data: DataToRender; live: boolean }) {
  const metadata = useConflictMetadata();
  switch (data.viewType) {
    case "LoadingSpinner":
      return <PlaceholderMessage message={data.message ?? "Loading diff..."} spinner />;
    case "Error":
      return <PlaceholderMessage message={data.message ?? "An error occurred"} />;
    case "EmptyPlaceholder":
      return <PlaceholderMessage message={data.message ?? "Select a file to view its diff."} />;
    case "MultiFileAggregate":
      return data.selectedFileDetails.length === 0 ? (
        <PlaceholderMessage message="No files selected." />
      ) : (
        <MultiFileSummary files={data.selectedFileDetails} />
      );
    case "Diff": {
      const content = data.diffContent;
      if (!content) return <PlaceholderMessage message="No diff content available." />;
      const file = data.activeFileDetails;
      switch (content.view_type) {
        case "Text":
          return data.textDocument ? (
            <DiffRenderer
              document={data.textDocument}
              // A dimmed older view is for looking only: choices there would be made on old content.
              isInteractive={data.isInteractive && live}
              filePath={data.filePath}
              stagingBasis={data.stagingBasis}
            />
          ) : (
            <PlaceholderMessage message="Text diff document unavailable." />
          );
        case "Binary":
          return file ? <BinaryFileView file={file} /> : <PlaceholderMessage message="Binary file data unavailable." />;
        case "BinaryConflict":
          return file && metadata && file.conflict_status.status === "Conflicted" ? (
            <BinaryConflictView file={file} metadata={metadata} />
          ) : (
            <PlaceholderMessage message="Binary conflict data unavailable." />
          );
        case "LfsPointer":
          return file ? <LfsFileView file={file} view={content} /> : <PlaceholderMessage message="LFS file data unavailable." />;
        case "Submodule":
          return <SubmoduleView view={content} />;
        default:
          return <PlaceholderMessage message="Unsupported diff type." />;
      }
    }
    default:
      return <PlaceholderMessage message="Unknown view type." />;
  }
}

export function DiffPanel({ presentation }: { presentation: Presentation }) {
  const stale = presentation.presentationState === "SHOWING_STALE";
  const data = presentation.dataToRender;
  return (
    <div
      className={cn("flex h-full min-h-0 flex-col transition-opacity delay-100 duration-150", stale && "opacity-50")}
      data-presentation={stale ? "stale" : "live"}
      data-path={data.filePath ?? undefined}
    >
      <PanelHeader>
        <HeaderContent data={data} />
      </PanelHeader>
      <div className="min-h-0 flex-1">
        <Body data={data} live={!stale} />
      </div>
    </div>
  );
}
