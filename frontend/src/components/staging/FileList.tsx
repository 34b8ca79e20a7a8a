// The virtualised list of changed files: header with the stage-all box and the filter, one row
// per file with its box, status icon, emphasised path and, when conflicted, the resolution menu.
import { memo, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from "react";
import { FixedSizeList, type ListChildComponentProps } from "react-window";
import AutoSizer from "react-virtualized-auto-sizer";
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import {
  CircleCheck,
  CircleDot,
  CircleMinus,
  CirclePlus,
  CircleSlash,
  GitBranch,
  RotateCcw,
  Search,
  TriangleAlert,
} from "lucide-react";
import { Button } from "@/components/ui/button";
import { cn } from "@/components/ui/cn";
import { ItemContextMenu } from "@/components/ui/item-context-menu";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { ConflictStrategyMenu } from "@/components/conflicts/ConflictStrategyMenu";
import { conflictDescription, conflictOf } from "@/components/conflicts/conflictModel";
import { useConflictMetadata, useDiskConflict } from "@/stores/appStateHooks";
import type { SearchableFile } from "@/stores/dataCacheStore";
import { useUiStore } from "@/stores/uiStore";
import { discardAll, discardPaths } from "./discard";
import {
  discardTargets,
  fileStatusIcon,
  highlightMatches,
  middleCut,
  nextCheckboxState,
  splitPath,
  toCheckboxState,
  type PathSegment,
  type CheckboxState,
  type FileCheckState,
  type StatusColour,
  type StatusIconName,
} from "./fileListModel";
import { StageCheckbox } from "./StageCheckbox";

export const ROW_HEIGHT = 36;

const ICONS: Record<StatusIconName, typeof CircleDot> = {
  "circle-dot": CircleDot,
  "circle-check": CircleCheck,
  "triangle-alert": TriangleAlert,
  "circle-plus": CirclePlus,
  "circle-slash": CircleSlash,
  "circle-minus": CircleMinus,
  "rotate-ccw": RotateCcw,
  "git-branch": GitBranch,
};
const COLOURS: Record<StatusColour, string> = {
  orange: "text-orange-400",
  green: "text-green-400",
  red: "text-red-400",
  yellow: "text-yellow-400",
  blue: "text-blue-400",
  grey: "text-muted-foreground",
};

export interface FileListProps {
  files: SearchableFile[];
  isInteractive: boolean;
  selectedFiles: ReadonlySet<string>;
  fileCheckboxStates: ReadonlyMap<string, FileCheckState>;
  /** Files whose box is disabled, with the reason shown on it. */
  disabledReasons?: ReadonlyMap<string, string>;
  stageAllState: CheckboxState;
  query: string;
  onQueryChange(q: string): void;
  totalFileCount: number;
  allowDiscard: boolean;
  /** A row pressed with the mouse, or chosen by keyboard (Enter, arrows): the modifiers choose how the selection changes. */
  onFileMouseDown(path: string, event: RowPress): void;
  onCheckboxChange?(path: string, state: CheckboxState): void;
  onStageAllChange?(state: CheckboxState): void;
  onDragStart?(state: CheckboxState): void;
  onDragEnter?(path: string): void;
  onDragEnd?(): void;
  isDraggingFiles?: boolean;
}

/** The modifier keys of a row press, from the mouse or the keyboard. */
export type RowPress = Pick<ReactMouseEvent, "shiftKey" | "ctrlKey" | "metaKey">;

export function FileListHeader(p: Pick<FileListProps, "isInteractive" | "stageAllState" | "onStageAllChange" | "query" | "onQueryChange" | "totalFileCount"> & { shown: number }) {
  const blank = p.query.trim() === "";
  return (
    <div className="flex h-[35px] shrink-0 items-center gap-2 border-b border-border px-2">
      {p.isInteractive && p.onStageAllChange && (
        <StageCheckbox state={p.stageAllState} onStateChange={p.onStageAllChange} label="Stage all files" />
      )}
      <Search className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
      <div className="relative min-w-0 flex-1">
        <input
          className="h-7 w-full rounded-sm border border-border bg-input px-2 text-xs outline-none focus:border-focus disabled:opacity-50"
          placeholder={p.totalFileCount === 0 ? "No files" : `Filter ${p.totalFileCount} changed files...`}
          aria-label="Filter files"
          disabled={p.totalFileCount === 0}
          value={p.query}
          onChange={(e) => p.onQueryChange(e.target.value)}
        />
        {!blank && (
          <span className="pointer-events-none absolute right-2 top-1/2 -translate-y-1/2 text-xs text-muted-foreground">
            Showing {p.shown} of {p.totalFileCount}
          </span>
        )}
      </div>
    </div>
  );
}

interface RowData {
  props: FileListProps;
  pausedOpKey: string | null;
  shownPaths: string[];
  /** The row that Tab reaches (the first selected shown row, else the first row). */
  tabStop: string | null;
  askDiscard(paths: string[]): void;
  rowKey(event: ReactKeyboardEvent<HTMLElement>, index: number): void;
}

function Segments({ segments }: { segments: PathSegment[] }) {
  return (
    <>
      {segments.map((part, i) =>
        part.match ? (
          <mark key={i} className="bg-transparent font-semibold text-primary">
            {part.text}
          </mark>
        ) : (
          <span key={i} className={part.dir ? "text-muted-foreground" : undefined}>
            {part.text}
          </span>
        ),
      )}
    </>
  );
}

function FileItemRowView({ file, index, data, style }: { file: SearchableFile; index: number; data: RowData; style?: React.CSSProperties }) {
  const p = data.props;
  const strategy = useUiStore((s) => s.conflictResolutionStrategies.get(file.path));
  const metadata = useConflictMetadata();
  const selected = p.selectedFiles.has(file.path);
  const { dir, name } = splitPath(file.path);
  const cut = middleCut(highlightMatches(dir, name, p.query));
  const { icon, colour } = fileStatusIcon(file, strategy);
  const Icon = ICONS[icon];
  const checkState = p.fileCheckboxStates.get(file.path);
  const disabledReason = p.disabledReasons?.get(file.path);
  const conflicted = conflictOf(file) !== null;

  const row = (
    <div
      style={style}
      role="option"
      aria-selected={selected}
      data-path={file.path}
      tabIndex={data.tabStop === file.path ? 0 : -1}
      className={cn(
        "flex cursor-default items-center gap-2 pr-2 text-sm outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-focus",
        selected ? "bg-selection/40" : "hover:bg-hover/50",
      )}
      onMouseDown={(e) => {
        if (e.button !== 2) p.onFileMouseDown(file.path, e);
      }}
      onKeyDown={(e) => data.rowKey(e, index)}
    >
      <div className="flex w-8 shrink-0 justify-center">
        {p.isInteractive && p.onCheckboxChange && checkState !== undefined && (
          <StageCheckbox
            state={toCheckboxState(checkState)}
            label={`Stage ${file.path}`}
            onStateChange={(s) => p.onCheckboxChange!(file.path, s)}
            onDragStart={p.onDragStart}
            onDragEnter={() => p.onDragEnter?.(file.path)}
            isDragging={p.isDraggingFiles}
            disabled={disabledReason !== undefined}
            disabledReason={disabledReason}
          />
        )}
      </div>
      <Icon className={cn("h-4 w-4 shrink-0", COLOURS[colour])} aria-hidden data-status-icon={icon} />
      <div className="flex min-w-0 flex-1 items-baseline whitespace-pre" title={file.path} data-path-text>
        <span className="min-w-0 shrink truncate" data-path-head>
          <Segments segments={cut.head} />
        </span>
        <span className="shrink-0" data-path-tail>
          <Segments segments={cut.tail} />
        </span>
      </div>
      {conflicted && <ConflictStrategyMenu file={file} />}
    </div>
  );
  const withTooltip = conflicted ? (
    <Tooltip>
      <TooltipTrigger asChild>{row}</TooltipTrigger>
      <TooltipContent>{conflictDescription(file, metadata)}</TooltipContent>
    </Tooltip>
  ) : (
    row
  );
  if (!p.allowDiscard) return withTooltip;
  return (
    <ItemContextMenu
      items={[{ label: "Discard Changes", onSelect: () => data.askDiscard(discardTargets(file.path, p.selectedFiles, data.shownPaths)) }]}
    >
      {withTooltip}
    </ItemContextMenu>
  );
}

export const FileItemRow = memo(function FileItemRow({ index, style, data }: ListChildComponentProps<RowData>) {
  return <FileItemRowView file={data.props.files[index]} index={index} data={data} style={style} />;
});
FileItemRow.displayName = "FileItemRow";

/** What a confirmed discard acts on: the listed paths, or (paths null) every change in the working directory. */
interface DiscardRequest {
  paths: string[] | null;
  count: number;
}

const filesText = (n: number, word: string) => `${n} ${n === 1 ? word : `${word}s`}`;

function DiscardConfirmDialog({ request, onClose, onConfirm }: { request: DiscardRequest | null; onClose(): void; onConfirm(): void }) {
  const count = request?.count ?? 0;
  return (
    <AlertDialog.Root open={request !== null} onOpenChange={(open) => !open && onClose()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-background/80" />
        <AlertDialog.Content className="fixed left-1/2 top-1/2 z-50 grid w-full max-w-md -translate-x-1/2 -translate-y-1/2 gap-4 rounded border border-border bg-background p-6 shadow-lg">
          <AlertDialog.Title className="text-lg font-semibold">Discard changes to {filesText(count, "file")}?</AlertDialog.Title>
          <AlertDialog.Description className="text-sm text-muted-foreground">
            The changes to {count === 1 ? "this file" : `these ${count} files`} will be lost. This cannot be undone.
          </AlertDialog.Description>
          <div className="flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <Button variant="outline">Cancel</Button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <Button variant="destructive" onClick={onConfirm}>
                Discard {filesText(count, "File")}
              </Button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

/** The option element of `path` inside `root`, when it is rendered. */
function rowElement(root: HTMLElement | null, path: string): HTMLElement | undefined {
  if (!root) return undefined;
  return [...root.querySelectorAll<HTMLElement>('[role="option"]')].find((el) => el.dataset.path === path);
}

export function FileList(props: FileListProps) {
  const disk = useDiskConflict();
  const pausedOpKey = disk?.metadata.op_key ?? null;
  const [confirming, setConfirming] = useState<DiscardRequest | null>(null);
  const listRef = useRef<FixedSizeList<RowData>>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const shownPaths = useMemo(() => props.files.map((f) => f.path), [props.files]);
  const askDiscard = (paths: string[]) => {
    if (paths.length > 1) setConfirming({ paths, count: paths.length });
    else if (paths.length === 1) void discardPaths(paths, pausedOpKey);
  };
  // With a filter, "all" is every file the list shows: hidden files are never discarded unseen.
  const filtered = props.query.trim() !== "";
  const askDiscardAll = () => {
    if (filtered) {
      if (shownPaths.length > 0) setConfirming({ paths: shownPaths, count: shownPaths.length });
    } else if (props.totalFileCount > 0) setConfirming({ paths: null, count: props.totalFileCount });
  };

  const focusRow = (index: number) => {
    const path = shownPaths[index];
    listRef.current?.scrollToItem(index);
    const focus = () => rowElement(rootRef.current, path)?.focus();
    if (rowElement(rootRef.current, path)) focus();
    else requestAnimationFrame(focus);
  };
  const rowKey = (e: ReactKeyboardEvent<HTMLElement>, index: number) => {
    // Keys on the row's own controls (its checkbox, the resolution button) are theirs.
    if (e.target !== e.currentTarget) return;
    const path = shownPaths[index];
    const last = shownPaths.length - 1;
    const step: Record<string, number> = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: last, PageDown: index + 10, PageUp: index - 10 };
    if (e.key in step) {
      e.preventDefault();
      const next = Math.max(0, Math.min(last, step[e.key]));
      props.onFileMouseDown(shownPaths[next], e);
      focusRow(next);
    } else if (e.key === "Enter") {
      e.preventDefault();
      props.onFileMouseDown(path, e);
    } else if (e.key === " ") {
      e.preventDefault();
      const state = props.fileCheckboxStates.get(path);
      if (props.isInteractive && props.onCheckboxChange && state !== undefined) {
        props.onCheckboxChange(path, nextCheckboxState(toCheckboxState(state)));
      }
    }
  };
  const tabStop = shownPaths.find((path) => props.selectedFiles.has(path)) ?? shownPaths[0] ?? null;
  const data: RowData = { props, pausedOpKey, shownPaths, tabStop, askDiscard, rowKey };

  const header = (
    <FileListHeader
      isInteractive={props.isInteractive}
      stageAllState={props.stageAllState}
      onStageAllChange={props.onStageAllChange}
      query={props.query}
      onQueryChange={props.onQueryChange}
      totalFileCount={props.totalFileCount}
      shown={props.files.length}
    />
  );
  return (
    <div className="flex min-h-0 flex-1 flex-col" ref={rootRef}>
      {props.allowDiscard ? (
        <ItemContextMenu
          items={[{ label: "Discard All Changes", disabled: filtered ? shownPaths.length === 0 : props.totalFileCount === 0, onSelect: askDiscardAll }]}
        >
          <div>{header}</div>
        </ItemContextMenu>
      ) : (
        header
      )}
      <div
        className="min-h-0 flex-1"
        role="listbox"
        aria-label="Changed files"
        aria-multiselectable="true"
        onMouseUp={() => props.onDragEnd?.()}
        onMouseLeave={() => props.onDragEnd?.()}
      >
        {props.files.length === 0 ? (
          <div className="p-4 text-center text-sm text-muted-foreground">No files to display</div>
        ) : (
          <AutoSizer>
            {({ height, width }) => (
              <FixedSizeList ref={listRef} height={height} width={width} itemCount={props.files.length} itemSize={ROW_HEIGHT} itemData={data}>
                {FileItemRow}
              </FixedSizeList>
            )}
          </AutoSizer>
        )}
      </div>
      <DiscardConfirmDialog
        request={confirming}
        onClose={() => setConfirming(null)}
        onConfirm={() => {
          const request = confirming;
          setConfirming(null);
          if (!request) return;
          if (request.paths === null) void discardAll();
          else void discardPaths(request.paths, pausedOpKey);
        }}
      />
    </div>
  );
}
