import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { CircleCheck, CircleX, Info } from "lucide-react";
import { useUiStore, type NotificationVariant } from "@/stores/uiStore";
import { cn } from "@/components/ui/cn";
import { useToastStackStyle } from "./toastArea";
import { computeToastLayout, type PlacedToast } from "./toastLayout";

const ICONS: Record<NotificationVariant, JSX.Element> = {
  success: <CircleCheck className="h-4 w-4 shrink-0 text-green-500" aria-hidden />,
  error: <CircleX className="h-4 w-4 shrink-0 text-red-500" aria-hidden />,
  info: <Info className="h-4 w-4 shrink-0 text-blue-500" aria-hidden />,
};

function Toast({ toast, onHeight }: { toast: PlacedToast; onHeight(id: string, height: number): void }) {
  const ref = useRef<HTMLDivElement>(null);
  const { notification, phase, offset } = toast;

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => onHeight(notification.id, el.offsetHeight));
    observer.observe(el);
    return () => observer.disconnect();
  }, [notification.id, onHeight]);

  // Entering, it comes from 40 px below its place; leaving, it drifts 5 px up.
  const shift = phase === "entering" ? 40 : phase === "exiting" ? -5 : 0;
  const fadeMs = phase === "exiting" ? 500 : 100;
  return (
    <div
      ref={ref}
      role="status"
      data-phase={phase}
      data-variant={notification.variant}
      className="pointer-events-auto absolute right-0 bottom-0 flex w-full items-center gap-2 rounded-md border border-border bg-panel px-3 py-2 text-sm text-foreground shadow-lg"
      style={{
        // Position and size are separate properties so that each eases over its own time.
        translate: `0 ${-(offset - shift)}px`,
        scale: phase === "visible" ? "1" : "0.95",
        opacity: phase === "visible" ? 1 : 0,
        transition: `translate 300ms ease-out, opacity ${fadeMs}ms ease-out, scale ${fadeMs}ms ease-out`,
      }}
    >
      {ICONS[notification.variant] ?? ICONS.info}
      <span className="min-w-0 break-words">{notification.message}</span>
    </div>
  );
}

/**
 * Draws the youngest notifications, newest at the bottom, in the lower right of the diff pane's
 * body (toastArea.ts says why there).
 */
export function ToastStack({ className }: { className?: string }) {
  const notifications = useUiStore((s) => s.notifications);
  const [heights, setHeights] = useState<ReadonlyMap<string, number>>(() => new Map());
  const [now, setNow] = useState(() => Date.now());

  const onHeight = useCallback((id: string, height: number) => {
    setHeights((prev) => (prev.get(id) === height ? prev : new Map(prev).set(id, height)));
  }, []);

  // Re-evaluate whenever the list changes.
  useEffect(() => setNow(Date.now()), [notifications]);

  const layout = computeToastLayout(notifications, now, heights);

  useEffect(() => {
    if (layout.nextCheckAt === null) return;
    const timer = setTimeout(() => setNow(Date.now()), Math.max(0, layout.nextCheckAt - Date.now()));
    return () => clearTimeout(timer);
  }, [layout.nextCheckAt, now]);

  const place = useToastStackStyle();
  return (
    <div data-toast-stack className={cn("pointer-events-none fixed z-50", className)} style={place} aria-live="polite">
      {layout.toasts.map((t) => (
        <Toast key={t.notification.id} toast={t} onHeight={onHeight} />
      ))}
    </div>
  );
}
