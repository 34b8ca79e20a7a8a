// Gutter gestures of an interactive diff: toggle a line, drag over a range, toggle a block.
import { useCallback, useEffect, useRef, useState } from "react";
import type { DiffTextDocument } from "@/diff/DiffTextDocument";
import { useStagingBasisStore, type StagingBasis } from "@/stores/stagingBasis";
import type { StagingAction } from "@/stores/staging";
import { useUiStore } from "@/stores/uiStore";
import {
  blockStagingState,
  blockToggleAction,
  dragCanonicalIndexes,
  dragStartAction,
  lineStagingState,
  type StagingDrag,
} from "./lineStaging";

export function useLineStaging(doc: DiffTextDocument, filePath: string | null, basis: StagingBasis | null) {
  const fileState = useUiStore((s) => (filePath ? s.stagingStateByFile.get(filePath) : undefined));
  const [drag, setDrag] = useState<StagingDrag | null>(null);
  const [hoveredRow, setHoveredRow] = useState<number | null>(null);
  const [hoveredBlock, setHoveredBlock] = useState<number | null>(null);
  const dragRef = useRef<StagingDrag | null>(null);
  dragRef.current = drag;

  const remember = useCallback(() => {
    if (filePath && basis) useStagingBasisStore.getState().record(filePath, basis);
  }, [filePath, basis]);

  const lineState = useCallback(
    (row: number) => {
      const meta = doc.getLineMeta(row);
      return lineStagingState(fileState, meta?.l_type, meta?.c_idx ?? -1);
    },
    [doc, fileState],
  );

  const blockState = useCallback(
    (blockIndex: number) => blockStagingState(fileState, blockIndex, doc.changeBlocks[blockIndex]?.length ?? 0),
    [doc, fileState],
  );

  const startDrag = useCallback(
    (row: number) => {
      if (!filePath) return;
      setDrag({ action: dragStartAction(lineState(row)), startIndex: row, currentIndex: row });
    },
    [filePath, lineState],
  );

  const enterRow = useCallback((row: number, stageable: boolean) => {
    setHoveredRow(row);
    if (stageable && dragRef.current) setDrag({ ...dragRef.current, currentIndex: row });
  }, []);

  const leaveRow = useCallback(() => setHoveredRow(null), []);

  const toggleBlock = useCallback(
    (blockIndex: number) => {
      if (!filePath) return;
      const action: StagingAction = blockToggleAction(blockState(blockIndex));
      remember();
      useUiStore.getState().setChangeBlockStagingState(filePath, blockIndex, action, doc.metadata);
    },
    [doc, filePath, blockState, remember],
  );

  /** A line toggled from the keyboard: what a press and release on its gutter do. */
  const toggleLine = useCallback(
    (row: number) => {
      const meta = doc.getLineMeta(row);
      if (!filePath || !meta) return;
      remember();
      useUiStore.getState().setLineStagingState(filePath, meta.c_idx, dragStartAction(lineState(row)), doc.metadata);
    },
    [doc, filePath, lineState, remember],
  );

  useEffect(() => {
    if (!drag) return;
    const finish = () => {
      const current = dragRef.current;
      setDrag(null);
      if (!current || !filePath) return;
      remember();
      const lines = dragCanonicalIndexes(doc, current);
      if (lines.length > 0) useUiStore.getState().setLinesStagingState(filePath, lines, current.action, doc.metadata);
    };
    window.addEventListener("mouseup", finish);
    return () => window.removeEventListener("mouseup", finish);
  }, [drag !== null, doc, filePath, remember]); // eslint-disable-line react-hooks/exhaustive-deps

  return { fileState, drag, hoveredRow, hoveredBlock, setHoveredBlock, lineState, blockState, startDrag, enterRow, leaveRow, toggleBlock, toggleLine };
}
