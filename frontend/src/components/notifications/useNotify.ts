import { useMemo } from "react";
import { useUiStore } from "@/stores/uiStore";

/** Three functions that add a notification of their variant. */
export function useNotify() {
  const add = useUiStore((s) => s.addNotification);
  return useMemo(
    () => ({
      success: (message: string) => add(message, "success"),
      error: (message: string) => add(message, "error"),
      info: (message: string) => add(message, "info"),
    }),
    [add],
  );
}
