import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { computeResize, type PanelSizes } from "./panelResize";
import { ResizablePanel, ResizablePanelGroup, ResizablePanelResizeHandle } from "./ResizablePanelGroup";

// Four panels: workspace, reference, staging and a flexible last one.
const PANELS = [
  { id: "a", minSize: 200 },
  { id: "b", minSize: 200 },
  { id: "c", minSize: 300 },
  { id: "d", minSize: 300 },
];
const START: PanelSizes = { a: 300, b: 300, c: 400 };
// The last panel is 150 px wider than its minimum.
const WIDTH = 300 + 300 + 400 + 300 + 150;

describe("computeResize", () => {
  it.each<[string, number, number, PanelSizes]>([
    ["first handle right, last panel has room: only the last narrows", 0, 100, { a: 400, b: 300, c: 400 }],
    ["first handle right past the last panel's room squeezes c then b", 0, 150 + 50, { a: 500, b: 300, c: 350 }],
    ["further still: c at its minimum, b gives", 0, 150 + 100 + 60, { a: 610, b: 240, c: 300 }],
    ["everything at its minimum: the handle stops", 0, 10_000, { a: 300 + 150 + 100 + 100, b: 200, c: 300 }],
    ["second handle left past b's minimum narrows a; c keeps its width", 1, -150, { a: 250, b: 200, c: 400 }],
    ["left beyond every minimum stops", 1, -10_000, { a: 200, b: 200, c: 400 }],
    ["third handle right only takes from the last panel", 2, 500, { a: 300, b: 300, c: 550 }],
    ["no motion changes nothing", 1, 0, START],
  ])("%s", (_l, handle, delta, expected) => {
    expect(computeResize(START, PANELS, handle, delta, WIDTH)).toEqual(expected);
  });

  it("never changes the press-time sizes", () => {
    const press = { ...START };
    computeResize(press, PANELS, 0, 300, WIDTH);
    expect(press).toEqual(START);
  });
});

function Group({ initialSizes, onLayout }: { initialSizes?: PanelSizes; onLayout?: (s: PanelSizes) => void }) {
  return (
    <ResizablePanelGroup initialSizes={initialSizes} onLayout={onLayout} data-testid="group">
      <ResizablePanel id="a" minSize={200}>A</ResizablePanel>
      <ResizablePanelResizeHandle />
      <ResizablePanel id="b" minSize={200}>B</ResizablePanel>
      <ResizablePanelResizeHandle />
      <ResizablePanel id="c" minSize={300}>C</ResizablePanel>
      <ResizablePanelResizeHandle />
      <ResizablePanel id="d" minSize={300}>D</ResizablePanel>
    </ResizablePanelGroup>
  );
}

const widthOf = (text: string) => (screen.getByText(text) as HTMLElement).style.width;

describe("ResizablePanelGroup", () => {
  function setup(onLayout = vi.fn(), initialSizes: PanelSizes = START) {
    const view = render(<Group initialSizes={initialSizes} onLayout={onLayout} />);
    vi.spyOn(screen.getByTestId("group"), "getBoundingClientRect").mockReturnValue({ width: WIDTH } as DOMRect);
    return { view, onLayout, handles: screen.getAllByRole("separator") };
  }

  it("numbers the handles and lays out fixed panels and a flexible last one", () => {
    const { handles } = setup();
    expect(handles.map((h) => h.dataset.handleIndex)).toEqual(["0", "1", "2"]);
    expect([widthOf("A"), widthOf("B"), widthOf("C")]).toEqual(["300px", "300px", "400px"]);
    expect(screen.getByText("D").style.flex).toBe("1 1 0%");
    expect(screen.getByText("D").dataset.lastPanel).toBe("true");
  });

  it("a drag redraws on every move and reports the layout once, at the release", () => {
    const { handles, onLayout } = setup();
    fireEvent.mouseDown(handles[0], { clientX: 500 });
    expect(handles[0].dataset.active).toBe("true");
    fireEvent.mouseMove(window, { clientX: 550 });
    expect(widthOf("A")).toBe("350px");
    fireEvent.mouseMove(window, { clientX: 600 });
    expect(widthOf("A")).toBe("400px");
    expect(onLayout).not.toHaveBeenCalled();
    fireEvent.mouseUp(window);
    expect(onLayout).toHaveBeenCalledTimes(1);
    expect(onLayout).toHaveBeenCalledWith({ a: 400, b: 300, c: 400 });
    expect(handles[0].dataset.active).toBeUndefined();
    fireEvent.mouseMove(window, { clientX: 700 });
    expect(widthOf("A")).toBe("400px");
  });

  it("a press and release without motion still reports the unchanged sizes", () => {
    const { handles, onLayout } = setup();
    fireEvent.mouseDown(handles[1], { clientX: 10 });
    fireEvent.mouseUp(window);
    expect(onLayout).toHaveBeenCalledWith(START);
  });

  it("switches to a saved layout that arrives after the first draw", () => {
    const { view } = setup(vi.fn(), {});
    expect(widthOf("A")).toBe("200px"); // no size yet: its minimum
    act(() => view.rerender(<Group initialSizes={{ a: 333, b: 222, c: 444 }} />));
    expect([widthOf("A"), widthOf("B"), widthOf("C")]).toEqual(["333px", "222px", "444px"]);
  });
});
