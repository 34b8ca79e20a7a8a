import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";
import { vi } from "vitest";

// Tests wait for what the page shows, never for a time: they share crowded machines with builds
// and other tests. The bound on a wait (findBy..., waitFor, vi.waitFor) only stops a hang; the
// test's own bound (vite.config.ts) is longer still, so a hung wait fails with its own message
// first.
const WAIT_HANG_GUARD_MS = 5 * 60 * 1000;
configure({ asyncUtilTimeout: WAIT_HANG_GUARD_MS });
// vi.waitFor gives up after one second unless a call says otherwise.
const viWaitFor = vi.waitFor;
vi.waitFor = ((callback, options) =>
  viWaitFor(callback, {
    timeout: WAIT_HANG_GUARD_MS,
    ...(typeof options === "number" ? { timeout: options } : options),
  })) as typeof vi.waitFor;
