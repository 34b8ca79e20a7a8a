// The page's side of the desktop host: the runtime the host injects before any page script
// (window.__STRAVEL_IPC__), wrapped in typed functions. The only module that touches the host.

/** An event as delivered to a listener. */
export interface HostEvent<T> {
  event: string;
  id: number;
  payload: T;
}
export type EventCallback<T> = (event: HostEvent<T>) => void;
export type UnlistenFn = () => void;

interface HostRuntime {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent<unknown>) => void): number;
  unlisten(event: string, id: number): void;
  registerChannel(onMessage: (message: unknown) => void): number;
  setChannelHandler(id: number, onMessage: (message: unknown) => void): void;
  unregisterChannel(id: number): void;
}

declare global {
  interface Window {
    __STRAVEL_IPC__?: HostRuntime;
  }
}

/** The events the back end sends. */
export const STATE_CHANGED_EVENT = "Tauri-State-Changed";
export const BACKEND_EVENT = "Tauri-Backend-Event";
export const LOG_EVENT = "log://log";
/** A change of the window's maximised state: payload { maximized }. */
export const WINDOW_STATE_EVENT = "window://state";

export const APP_VERSION = "0.1.4";

function runtime(): HostRuntime | undefined {
  return typeof window === "undefined" ? undefined : window.__STRAVEL_IPC__;
}

/**
 * Calls a host command with its argument object. Resolves to the command's answer; rejects
 * with the value the host rejected with, unchanged (a BackendError object or a plain text).
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const host = runtime();
  if (!host) return Promise.reject("the desktop host is not available");
  return host.invoke(cmd, args) as Promise<T>;
}

/** Subscribes to a named event of the back end; resolves to the function that ends it. */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const host = runtime();
  if (!host) return () => {};
  const id = host.listen(event, handler as (e: HostEvent<unknown>) => void);
  return () => host.unlisten(event, id);
}

/**
 * A per-call channel: pass it in a command's arguments; the back end's messages on it reach
 * `onmessage` in the order they were sent.
 */
export class Channel<T> {
  readonly id: number;
  #handler: (message: T) => void = () => {};

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.#handler = onmessage;
    const host = runtime();
    this.id = host ? host.registerChannel((m) => this.#handler(m as T)) : -1;
  }

  set onmessage(handler: (message: T) => void) {
    this.#handler = handler;
  }

  get onmessage(): (message: T) => void {
    return this.#handler;
  }

  /** Stops delivery; later messages are dropped. */
  close(): void {
    runtime()?.unregisterChannel(this.id);
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

/** The address of a local file for the asset scheme (avatar images). */
export function convertFileSrc(filePath: string): string {
  return `asset://localhost/${encodeURIComponent(filePath)}`;
}

export type ResizeDirection =
  | "North"
  | "South"
  | "East"
  | "West"
  | "NorthEast"
  | "NorthWest"
  | "SouthEast"
  | "SouthWest";

/** Window "main": the controls of the page's own title bar. */
export const appWindow = {
  minimize: () => invoke<null>("plugin:window|minimize"),
  toggleMaximize: () => invoke<null>("plugin:window|toggle_maximize"),
  internalToggleMaximize: () => invoke<null>("plugin:window|internal_toggle_maximize"),
  close: () => invoke<null>("plugin:window|close"),
  startDragging: () => invoke<null>("plugin:window|start_dragging"),
  /** Resizes from an edge or corner of the undecorated window, following the pressed button. */
  startResizeDragging: (direction: ResizeDirection) =>
    invoke<null>("plugin:window|start_resize_dragging", { value: direction }),
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized"),
};

/** The application's version, as the host reports it. */
export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

/** The native file or folder picker: a path, a list of paths, or null when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

/** Opens an http(s), mailto or tel address with the system's default handler. */
export function openUrl(url: string): Promise<null> {
  return invoke<null>("plugin:opener|open_url", { url });
}

export function relaunch(): Promise<null> {
  return invoke<null>("plugin:process|restart");
}

export function exitApplication(code = 0): Promise<null> {
  return invoke<null>("plugin:process|exit", { code });
}

export enum LogLevel {
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
}

/** Writes a record of the page to the application's log. */
export function log(level: LogLevel, message: string): Promise<null> {
  return invoke<null>("plugin:log|log", { level, message });
}
export const logTrace = (message: string) => log(LogLevel.Trace, message);
export const logDebug = (message: string) => log(LogLevel.Debug, message);
export const logInfo = (message: string) => log(LogLevel.Info, message);
export const logWarn = (message: string) => log(LogLevel.Warn, message);
export const logError = (message: string) => log(LogLevel.Error, message);
