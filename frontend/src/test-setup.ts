import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// Builds of the rest of the project share the machine with these tests: allow for slow waits.
configure({ asyncUtilTimeout: 5000 });
