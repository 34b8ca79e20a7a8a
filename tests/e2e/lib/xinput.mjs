// Real X input (xdotool's XTest events, which reach the window as a user's pointer does) and the
// window manager's view of window "main" (xprop, xdotool), for what WebDriver's in-page events
// cannot show: a press that the window manager's move grab takes never reaches the page.
import { execFile } from "node:child_process";
import { HANG_GUARD_MS } from "./harness.mjs";

function run(tool, args) {
  return new Promise((resolve, reject) => {
    execFile(tool, args, { encoding: "utf8", timeout: HANG_GUARD_MS }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${tool} ${args.join(" ")}: ${stderr.trim() || error.message}`));
      else resolve(stdout);
    });
  });
}

export const xdotool = (...args) => run("xdotool", args.map(String));

/** The X window of the process `pid` that is mapped (GTK's client leader is not). */
export async function mappedWindowOf(pid) {
  // --sync waits for the window to exist; the first listed is the top-level.
  const ids = (await xdotool("search", "--sync", "--onlyvisible", "--pid", pid)).split(/\s+/).filter(Boolean);
  return ids[0];
}

/** The window's _NET_WM_STATE atoms, as the window manager set them. */
export async function netWmState(windowId) {
  const out = await run("xprop", ["-id", windowId, "_NET_WM_STATE"]);
  const list = out.includes("=") ? out.slice(out.indexOf("=") + 1) : "";
  return list.split(",").map((s) => s.trim()).filter(Boolean);
}

export async function isMaximisedByWm(windowId) {
  const atoms = await netWmState(windowId);
  return atoms.includes("_NET_WM_STATE_MAXIMIZED_VERT") && atoms.includes("_NET_WM_STATE_MAXIMIZED_HORZ");
}

/** The window's place on the screen, {x, y, width, height}. */
export async function windowGeometry(windowId) {
  const out = await xdotool("getwindowgeometry", "--shell", windowId);
  const value = (name) => Number(out.match(new RegExp(`^${name}=(-?\\d+)`, "m"))[1]);
  return { x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
}
