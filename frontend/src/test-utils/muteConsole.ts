import { vi } from "vitest";

/** Silences the console levels the code under test writes to (spied, so tests can look at the calls). */
export function muteConsole(...levels: ("log" | "debug" | "info" | "warn" | "error")[]): void {
  for (const level of levels.length > 0 ? levels : (["log", "debug", "info", "warn", "error"] as const)) {
    vi.spyOn(console, level).mockImplementation(() => {});
  }
}
