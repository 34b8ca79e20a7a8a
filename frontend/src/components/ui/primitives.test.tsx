import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef, useState } from "react";
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { createPortal } from "react-dom";
import { Button } from "./button";
import { startFocusKeeper } from "./focusKeeper";
import { useFocusWhileOpen } from "./focusReturn";
import { MenuContent } from "./menu-content";
import { cn } from "./cn";
import { fuzzyFilter } from "./fuzzyFilter";
import { ItemContextMenu, type ContextMenuItem } from "./item-context-menu";
import { computeDropdownPosition, MinimalDropdown } from "./minimal-dropdown";

beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe("class names", () => {
  it("a caller's class overrides the component's class of the same kind", () => {
    expect(cn("h-8 px-3 text-sm", false, null, "px-1")).toBe("h-8 text-sm px-1");
    render(<Button className="h-12 bg-destructive">Go</Button>);
    const cls = screen.getByRole("button", { name: "Go" }).className;
    expect(cls).toContain("h-12");
    expect(cls).not.toMatch(/\bh-8\b/);
    expect(cls).toContain("bg-destructive");
    expect(cls).not.toMatch(/\bbg-primary\b/);
  });

  it("asChild puts the classes on the child element", () => {
    render(
      <Button asChild variant="link">
        <a href="#x">link</a>
      </Button>,
    );
    const a = screen.getByRole("link", { name: "link" });
    expect(a.className).toContain("underline-offset-4");
    expect(screen.queryByRole("button")).toBeNull();
  });
});

describe("fuzzyFilter", () => {
  const items = ["main", "feature/login", "Release-2", "origin/main"].map((searchText) => ({ searchText }));
  const match = (q: string) => fuzzyFilter(items, q).map((i) => i.searchText);

  it.each([
    ["mn", ["main", "origin/main"]],
    ["nm", ["origin/main"]], // only origin/main has an n before an m
    ["   ", ["main", "feature/login", "Release-2", "origin/main"]],
    ["", ["main", "feature/login", "Release-2", "origin/main"]],
    [" REL ", ["feature/login", "Release-2"]],
    ["-2", ["Release-2"]],
    ["flg", ["feature/login"]],
    ["o/m", ["origin/main"]],
    ["mainx", []],
  ])("%j matches %j", (q, expected) => {
    expect(match(q)).toEqual(expected);
  });
});

describe("dropdown position", () => {
  it.each([
    ["below the trigger", { top: 100, bottom: 120, left: 50 }, 1000, 800, { top: 128, left: 50, maxHeight: 800 - 128 - 36 }],
    ["clamped to the right edge", { top: 100, bottom: 120, left: 900 }, 1000, 800, { top: 128, left: 1000 - 320 - 8, maxHeight: 636 }],
    ["clamped to the left edge", { top: 100, bottom: 120, left: 2 }, 1000, 800, { top: 128, left: 8, maxHeight: 636 }],
    ["little room below, more above: opens at the top", { top: 700, bottom: 720, left: 50 }, 1000, 800, { top: 0, left: 50, maxHeight: 692 }],
    ["little room below and less above: stays below with 200", { top: 20, bottom: 40, left: 50 }, 1000, 240, { top: 48, left: 50, maxHeight: 200 }],
  ])("%s", (_l, rect, w, h, expected) => {
    expect(computeDropdownPosition(rect, w, h, 320)).toEqual(expected);
  });

  it("without a trigger it centres and warns", () => {
    expect(computeDropdownPosition(null, 1000, 800, 320)).toEqual({ top: 200, left: 340, maxHeight: 400 });
    expect(console.warn).toHaveBeenCalledWith("MinimalDropdown: triggerElement is required for positioning");
  });
});

describe("ItemContextMenu", () => {
  function Harness({ items, openOnMouseDown = false, onChildDown }: { items: ContextMenuItem[]; openOnMouseDown?: boolean; onChildDown?: () => void }) {
    const [open, setOpen] = useState<boolean[]>([]);
    return (
      <>
        <ItemContextMenu items={items} openOnMouseDown={openOnMouseDown} onOpenChange={(o) => setOpen((l) => [...l, o])}>
          <div data-testid="row" onMouseDown={onChildDown}>
            row
          </div>
        </ItemContextMenu>
        <output data-testid="open-log">{open.join(",")}</output>
      </>
    );
  }

  it("opens on right click with its entries and runs the chosen one", async () => {
    const copy = vi.fn();
    const never = vi.fn();
    render(
      <Harness
        items={[
          { label: "Copy id", shortcut: "Ctrl+C", onSelect: copy },
          { type: "separator" },
          { type: "placeholder", label: "Squash", onSelect: never },
          { label: "Disabled", disabled: true, onSelect: never },
          { type: "submenu", label: "More", items: [{ label: "Nested" }] },
        ]}
      />,
    );
    fireEvent.contextMenu(screen.getByTestId("row"), { clientX: 10, clientY: 10 });
    const menu = await screen.findByRole("menu");
    expect(menu.className).toContain("ContextMenuContent");
    expect(screen.getByTestId("open-log").textContent).toBe("true");
    const entries = screen.getAllByRole("menuitem");
    expect(entries.map((e) => e.textContent)).toEqual(["Copy idCtrl+C", "Squash", "Disabled", "More"]);
    expect(screen.getByText("Squash").closest("[role=menuitem]")).toHaveAttribute("data-disabled");
    expect(screen.getByRole("separator")).toBeInTheDocument();
    const user = userEvent.setup({ delay: null, pointerEventsCheck: 0 });
    await user.click(screen.getByText("Squash"));
    expect(never).not.toHaveBeenCalled();
    await user.click(screen.getByText("Copy id"));
    expect(copy).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByTestId("open-log").textContent).toBe("true,false");
  }, 20_000);

  it("with openOnMouseDown a right press opens it after the child's own handler", async () => {
    const order: string[] = [];
    const contextMenus: MouseEvent[] = [];
    render(<Harness items={[{ label: "Entry" }]} openOnMouseDown onChildDown={() => order.push("child")} />);
    const row = screen.getByTestId("row");
    row.addEventListener("contextmenu", (e) => {
      order.push("contextmenu");
      contextMenus.push(e);
    });
    const press = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 2, clientX: 33, clientY: 44 });
    act(() => {
      row.dispatchEvent(press);
    });
    expect(press.defaultPrevented).toBe(true);
    expect(order).toEqual(["child", "contextmenu"]);
    expect(contextMenus[0]).toMatchObject({ clientX: 33, clientY: 44, button: 2, buttons: 2, bubbles: true, cancelable: true });
    expect(await screen.findByRole("menu")).toBeInTheDocument();
  });

  it("a left press does not open it", () => {
    render(<Harness items={[{ label: "Entry" }]} openOnMouseDown />);
    fireEvent.mouseDown(screen.getByTestId("row"), { button: 0 });
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

describe("MinimalDropdown", () => {
  const items = [{ searchText: "main" }, { searchText: "develop" }];

  function Harness({ onSelect = () => {} }: { onSelect?: (i: { searchText: string }) => void }) {
    const [open, setOpen] = useState(true);
    const [trigger, setTrigger] = useState<HTMLButtonElement | null>(null);
    return (
      <>
        <button ref={setTrigger}>trigger</button>
        <div data-testid="outside">outside</div>
        <div className="ContextMenuContent" data-testid="menu-box">
          menu entry
        </div>
        <span data-testid="state">{open ? "open" : "closed"}</span>
        {trigger && (
          <MinimalDropdown
            isOpen={open}
            onClose={() => setOpen(false)}
            items={items}
            triggerElement={trigger}
            searchPlaceholder="Find branch"
            onItemSelect={onSelect}
            renderItem={(item) => <span>{item.searchText}</span>}
            renderFooter={(q) => <div>footer:{q}</div>}
          />
        )}
      </>
    );
  }

  it("filters, selects through the wrapper and reports no results", async () => {
    const onSelect = vi.fn();
    const user = userEvent.setup({ delay: null });
    render(<Harness onSelect={onSelect} />);
    const input = await screen.findByPlaceholderText("Find branch");
    expect(document.activeElement).toBe(input);
    await user.type(input, "dv");
    expect(screen.getByText("footer:dv")).toBeInTheDocument();
    await user.click(screen.getByText("develop"));
    expect(onSelect).toHaveBeenCalledWith({ searchText: "develop" });
    await user.clear(input);
    await user.type(input, "zzz");
    expect(screen.getByText('No results for "zzz"')).toBeInTheDocument();
  }, 20_000);

  it("a release that began in a context menu keeps it open; a release outside closes it", async () => {
    render(<Harness />);
    await screen.findByPlaceholderText("Find branch");
    const menuBox = screen.getByTestId("menu-box");
    fireEvent.mouseDown(menuBox);
    fireEvent.mouseUp(menuBox);
    expect(screen.getByTestId("state").textContent).toBe("open");
    fireEvent.mouseDown(screen.getByTestId("outside"));
    fireEvent.mouseUp(screen.getByTestId("outside"));
    expect(screen.getByTestId("state").textContent).toBe("closed");
  });

  it("Escape closes it", async () => {
    render(<Harness />);
    const search = await screen.findByPlaceholderText("Find branch");
    // From the focused field, as a key press goes: to the element, the document, then the window.
    const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    act(() => void search.dispatchEvent(escape));
    expect(screen.getByTestId("state").textContent).toBe("closed");
    // Taken by the drop-down, the key goes no further (the page's shortcuts leave it alone).
    expect(escape.defaultPrevented).toBe(true);
  });
});

describe("disabled buttons and the focus", () => {
  it("a disabled button stays focusable, says so with aria-disabled and refuses clicks and keys", async () => {
    const user = userEvent.setup();
    const clicked = vi.fn();
    const outer = vi.fn();
    const { rerender } = render(
      <div onClick={outer}>
        <Button onClick={clicked}>Go</Button>
      </div>,
    );
    const button = screen.getByRole("button", { name: "Go" });
    button.focus();
    rerender(
      <div onClick={outer}>
        <Button onClick={clicked} disabled>
          Go
        </Button>
      </div>,
    );
    expect(screen.getByRole("button", { name: "Go" })).toBe(button);
    expect(button).toHaveAttribute("aria-disabled", "true");
    expect(button).not.toHaveAttribute("disabled");
    expect(document.activeElement).toBe(button);
    await user.keyboard("{Enter}{ }");
    fireEvent.click(button);
    expect(clicked).not.toHaveBeenCalled();
    expect(outer).not.toHaveBeenCalled();
  });
});

describe("the focus keeper", () => {
  let stop: () => void;
  beforeEach(() => (stop = startFocusKeeper()));
  afterEach(() => stop());
  // Only for a focus that must stay: a short pause in which the keeper would have moved it.
  const settled = () => act(() => new Promise((r) => setTimeout(r, 10)));

  function Page({ show, portal }: { show: boolean; portal: boolean }) {
    return (
      <div>
        <button>Header</button>
        <section>
          <button>Before</button>
          {show ? <button>Gone soon</button> : <div role="listbox" tabIndex={0} data-focus-fallback aria-label="List" />}
        </section>
        {portal && createPortal(<button>In a dialog</button>, document.body)}
      </div>
    );
  }

  it("a focused control that goes away hands the focus to its container's marked control, else its first one", async () => {
    const { rerender } = render(<Page show portal={false} />);
    screen.getByRole("button", { name: "Gone soon" }).focus();
    rerender(<Page show={false} portal={false} />);
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByRole("listbox", { name: "List" })));
  });

  it("a control in a portal that closes hands the focus back to the control focused before it", async () => {
    const { rerender } = render(<Page show portal />);
    screen.getByRole("button", { name: "Header" }).focus();
    screen.getByRole("button", { name: "In a dialog" }).focus();
    rerender(<Page show portal={false} />);
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Header" })));
  });

  it("the focus the user puts on the page itself is left there", async () => {
    render(<Page show portal={false} />);
    const kept = screen.getByRole("button", { name: "Gone soon" });
    kept.focus();
    kept.blur();
    await settled();
    expect(document.activeElement).toBe(document.body);
  });
});

describe("a panel opened from a drop-down menu's entry", () => {
  let stop: () => void;
  beforeEach(() => (stop = startFocusKeeper()));
  afterEach(() => stop());

  function Panel({ onClose }: { onClose: () => void }) {
    const ref = useRef<HTMLElement>(null);
    useFocusWhileOpen(true, ref);
    return (
      <section ref={ref}>
        <button onClick={onClose}>Close panel</button>
      </section>
    );
  }
  function Page() {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button>Elsewhere</button>
        <DropdownMenu.Root>
          <DropdownMenu.Trigger asChild>
            <button>Actions</button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <MenuContent>
              <DropdownMenu.Item onSelect={() => setOpen(true)}>Open panel</DropdownMenu.Item>
              <DropdownMenu.Item>Nothing</DropdownMenu.Item>
            </MenuContent>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
        {open && <Panel onClose={() => setOpen(false)} />}
      </>
    );
  }
  // Only for a focus that must stay: the menu hands the focus back a task after it closes.
  const settled = () => act(() => new Promise((r) => setTimeout(r, 20)));

  it("keeps the focus the menu would hand back to its button, and gives it to that button as it closes", async () => {
    render(<Page />);
    const user = userEvent.setup();
    const button = screen.getByRole("button", { name: "Actions" });
    const choose = async (entry: string) => {
      await user.keyboard("{Enter}");
      (await screen.findByRole("menuitem", { name: entry })).focus();
      await user.keyboard("{Enter}");
    };
    button.focus();
    await choose("Open panel");
    const close = await screen.findByRole("button", { name: "Close panel" });
    await settled();
    expect(document.activeElement).toBe(close);
    await user.keyboard("{Enter}");
    expect(document.activeElement).toBe(button);
    // An entry that puts the focus nowhere: the menu gives it to its button.
    await choose("Nothing");
    await vi.waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    await vi.waitFor(() => expect(document.activeElement).toBe(button));
  });
});

describe("a panel whose opener has gone", () => {
  let stop: () => void;
  beforeEach(() => (stop = startFocusKeeper()));
  afterEach(() => stop());

  function Panel({ label }: { label: string }) {
    const ref = useRef<HTMLElement>(null);
    useFocusWhileOpen(true, ref);
    return (
      <section ref={ref} aria-label={label}>
        <input aria-label={`${label} field`} />
      </section>
    );
  }
  // The hub's shape: window buttons above the main area; the empty state's button opens a panel,
  // which turns into another (the add view) and back; what it opens replaces the empty state (its
  // pane's Branch button first, the history list once loaded).
  function Page({ repository, panel }: { repository: boolean | "loading"; panel: "none" | "hub" | "add" }) {
    return (
      <>
        <header>
          <button>Close</button>
        </header>
        <main>
          {repository ? <button key="branch">Branch</button> : <button key="open">Open</button>}
          {repository === true && <div role="listbox" tabIndex={0} data-focus-fallback aria-label="History" />}
          {panel === "hub" && <Panel key="hub" label="Hub" />}
          {panel === "add" && <Panel key="add" label="Add" />}
        </main>
      </>
    );
  }

  it("gives the focus to the main content as it closes, not to a window button focused before", async () => {
    const { rerender } = render(<Page repository={false} panel="none" />);
    // Tab passes the window buttons on its way to the empty state's button.
    screen.getByRole("button", { name: "Close" }).focus();
    screen.getByRole("button", { name: "Open" }).focus();
    rerender(<Page repository={false} panel="hub" />);
    expect(document.activeElement).toBe(screen.getByLabelText("Hub field"));
    rerender(<Page repository={false} panel="add" />);
    expect(document.activeElement).toBe(screen.getByLabelText("Add field"));
    // The add view opens the repository and goes back to the hub; Escape closes the hub.
    rerender(<Page repository panel="hub" />);
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText("Hub field")));
    rerender(<Page repository panel="none" />);
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByRole("listbox", { name: "History" })));
  });

  it("takes no opener from a focus that waited in the main content while the repository loaded", () => {
    const { rerender } = render(<Page repository={false} panel="none" />);
    screen.getByRole("button", { name: "Open" }).focus();
    rerender(<Page repository={false} panel="hub" />);
    rerender(<Page repository={false} panel="add" />);
    // The repository appears while the add view is open, and the add view closes before the
    // history has loaded: the focus waits on the pane's first control while the hub opens again.
    rerender(<Page repository="loading" panel="add" />);
    rerender(<Page repository="loading" panel="hub" />);
    expect(document.activeElement).toBe(screen.getByLabelText("Hub field"));
    rerender(<Page repository panel="hub" />);
    rerender(<Page repository panel="none" />);
    expect(document.activeElement).toBe(screen.getByRole("listbox", { name: "History" }));
  });

  it("gives the focus back to a control the user chose, even one where the focus once waited", () => {
    const { rerender } = render(<Page repository={false} panel="none" />);
    screen.getByRole("button", { name: "Open" }).focus();
    rerender(<Page repository={false} panel="add" />);
    rerender(<Page repository="loading" panel="add" />);
    rerender(<Page repository="loading" panel="none" />);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Branch" }));
    rerender(<Page repository panel="none" />);
    // The user moves on and comes back to the Branch button, then opens a panel from it.
    screen.getByRole("listbox", { name: "History" }).focus();
    screen.getByRole("button", { name: "Branch" }).focus();
    rerender(<Page repository panel="hub" />);
    rerender(<Page repository panel="none" />);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Branch" }));
  });
});
