// The renderer's own scrollbar: a 16 px track with a draggable thumb.
import { useRef, type MouseEvent as ReactMouseEvent } from "react";
import { scrollbarThumb, thumbDragScroll, trackJumpScroll } from "./geometry";

export interface DiffScrollbarProps {
  scrollTop: number;
  maxScrollTop: number;
  viewportHeight: number;
  documentHeight: number;
  onScrollTopChange(value: number): void;
}

export function DiffScrollbar({ scrollTop, maxScrollTop, viewportHeight, documentHeight, onScrollTopChange }: DiffScrollbarProps) {
  const trackRef = useRef<HTMLDivElement>(null);
  if (maxScrollTop <= 0) return null;
  const thumb = scrollbarThumb(scrollTop, maxScrollTop, viewportHeight, documentHeight);

  const pressThumb = (e: ReactMouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const startY = e.clientY;
    const startScroll = scrollTop;
    const body = document.body;
    const previousSelect = body.style.userSelect;
    body.style.userSelect = "none";
    const move = (ev: MouseEvent) =>
      onScrollTopChange(thumbDragScroll(startScroll, ev.clientY - startY, viewportHeight, thumb.height, maxScrollTop));
    const up = () => {
      body.style.userSelect = previousSelect;
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", up);
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
  };

  const pressTrack = (e: ReactMouseEvent) => {
    if (e.button !== 0 || !trackRef.current) return;
    const top = trackRef.current.getBoundingClientRect().top;
    onScrollTopChange(trackJumpScroll(e.clientY - top, viewportHeight, documentHeight, maxScrollTop));
  };

  return (
    <div
      ref={trackRef}
      className="absolute right-0 top-0 h-full w-4 bg-panel"
      role="scrollbar"
      aria-orientation="vertical"
      aria-valuemin={0}
      aria-valuemax={Math.round(maxScrollTop)}
      aria-valuenow={Math.round(scrollTop)}
      aria-label="Diff scroll position"
      onMouseDown={pressTrack}
    >
      <div
        className="absolute left-0.5 right-0.5 rounded bg-border hover:bg-muted-foreground"
        style={{ top: thumb.top, height: thumb.height }}
        onMouseDown={pressThumb}
      />
    </div>
  );
}
