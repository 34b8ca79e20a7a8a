import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// Tests wait for what the page shows, never for a time: they share crowded machines with builds
// and other tests. The bound on a wait (findBy..., waitFor) only stops a hang; the test's own
// bound (vite.config.ts) is longer still, so a hung wait fails with its own message first.
configure({ asyncUtilTimeout: 5 * 60 * 1000 });
