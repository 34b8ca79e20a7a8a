import * as React from "react";
import { cn } from "@/components/ui/cn";
import { computeResize, DEFAULT_MIN_SIZE, type PanelSizes, type PanelSpec } from "./panelResize";

interface GroupContext {
  sizes: PanelSizes;
  activeHandle: number | null;
  lastPanelId: string | null;
  startResize(handle: number, clientX: number): void;
}

const Ctx = React.createContext<GroupContext | null>(null);
const HandleIndex = React.createContext(0);

export interface ResizablePanelProps {
  id: string;
  minSize?: number;
  className?: string;
  children?: React.ReactNode;
}

export function ResizablePanel({ id, minSize = DEFAULT_MIN_SIZE, className, children }: ResizablePanelProps) {
  const ctx = React.useContext(Ctx);
  const isLast = ctx?.lastPanelId === id;
  const size = ctx?.sizes[id] ?? minSize;
  const style: React.CSSProperties = isLast
    ? { flex: "1 1 0%", minWidth: minSize }
    : { width: size, flexGrow: 0, flexShrink: 0 };
  return (
    <div data-panel-id={id} data-last-panel={isLast || undefined} className={cn("h-full overflow-hidden", className)} style={style}>
      {children}
    </div>
  );
}

export function ResizablePanelResizeHandle({ className }: { className?: string }) {
  const ctx = React.useContext(Ctx);
  const index = React.useContext(HandleIndex);
  const active = ctx?.activeHandle === index;
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      data-handle-index={index}
      data-active={active || undefined}
      className={cn(
        "relative w-px shrink-0 cursor-col-resize bg-border after:absolute after:inset-y-0 after:-right-[5px] after:-left-[5px] after:content-['']",
        active ? "bg-primary" : "hover:bg-primary/50",
        className,
      )}
      onMouseDown={(e) => {
        e.preventDefault();
        ctx?.startResize(index, e.clientX);
      }}
    />
  );
}

export interface ResizablePanelGroupProps extends Omit<React.HTMLAttributes<HTMLDivElement>, "children"> {
  direction?: "horizontal";
  initialSizes?: PanelSizes;
  onLayout?: (sizes: PanelSizes) => void;
  children?: React.ReactNode;
}

export function ResizablePanelGroup({
  direction: _direction = "horizontal",
  className,
  initialSizes,
  onLayout,
  children,
  ...rest
}: ResizablePanelGroupProps) {
  const [sizes, setSizes] = React.useState<PanelSizes>(() => ({ ...(initialSizes ?? {}) }));
  const [activeHandle, setActiveHandle] = React.useState<number | null>(null);
  const containerRef = React.useRef<HTMLDivElement>(null);
  const sizesRef = React.useRef(sizes);
  sizesRef.current = sizes;
  const onLayoutRef = React.useRef(onLayout);
  onLayoutRef.current = onLayout;

  // A newly arrived layout (for example the saved one, loaded after start-up) wins.
  const firstInitial = React.useRef(initialSizes);
  React.useEffect(() => {
    if (initialSizes === firstInitial.current) return;
    firstInitial.current = initialSizes;
    if (initialSizes) setSizes({ ...initialSizes });
  }, [initialSizes]);

  const items = React.Children.toArray(children);
  const panels: PanelSpec[] = items
    .filter((c): c is React.ReactElement<ResizablePanelProps> => React.isValidElement(c) && c.type === ResizablePanel)
    .map((c) => ({ id: c.props.id, minSize: c.props.minSize ?? DEFAULT_MIN_SIZE }));
  const panelsRef = React.useRef(panels);
  panelsRef.current = panels;

  const startResize = React.useCallback((handle: number, startX: number) => {
    const pressSizes = { ...sizesRef.current };
    const groupWidth = containerRef.current?.getBoundingClientRect().width ?? 0;
    setActiveHandle(handle);
    const onMove = (e: MouseEvent) => {
      const next = computeResize(pressSizes, panelsRef.current, handle, e.clientX - startX, groupWidth);
      sizesRef.current = next;
      setSizes(next);
    };
    const onUp = () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
      setActiveHandle(null);
      onLayoutRef.current?.(sizesRef.current);
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
  }, []);

  const ctx: GroupContext = {
    sizes,
    activeHandle,
    lastPanelId: panels.length ? panels[panels.length - 1].id : null,
    startResize,
  };

  return (
    <Ctx.Provider value={ctx}>
      <div ref={containerRef} className={cn("flex h-full w-full flex-row", className)} {...rest}>
        {items.map((child, j) =>
          React.isValidElement(child) && child.type === ResizablePanelResizeHandle ? (
            <HandleIndex.Provider key={child.key ?? `handle-${j}`} value={Math.floor((j - 1) / 2)}>
              {child}
            </HandleIndex.Provider>
          ) : (
            child
          ),
        )}
      </div>
    </Ctx.Provider>
  );
}
