// The text of a back-end error value inside a message.
import type { BackendEvent } from "@/types/contracts";
import { getOperationLabel } from "./operationLabels";

const field = (value: unknown, name: string): string => {
  if (value && typeof value === "object") {
    const v = (value as Record<string, unknown>)[name];
    return v === undefined || v === null ? "" : String(v);
  }
  return "";
};
const text = (value: unknown): string => (typeof value === "string" ? value : value == null ? "" : String(value));

export function formatFailure(error: unknown): string {
  if (!error || typeof error !== "object") return "An unknown error occurred";
  const key = Object.keys(error)[0];
  const value = (error as Record<string, unknown>)[key];
  switch (key) {
    case "BranchNotFound":
      return `Branch not found: ${field(value, "name")}`;
    case "CommitNotFound":
      return `Commit not found: ${field(value, "oid")}`;
    case "Git":
      return `Git error: ${text(value)}`;
    case "AuthenticationRequired":
      return "Authentication required";
    case "NetworkError":
      return `Network error: ${field(value, "message")}`;
    case "ExternalServiceError":
      return `External service error: ${field(value, "message")}`;
    case "Panic": {
      const message = field(value, "message");
      return `Internal error: ${message || "An unexpected error occurred"}`;
    }
    case "InternalError":
      return `Internal error: ${field(value, "message")}`;
    case "Generic":
      return text(value) || "An error occurred";
    default:
      return "An unknown error occurred";
  }
}

/** The error notification of a command the back end refused to start. */
export function commandRejectedMessage(event: Extract<BackendEvent, { type: "CommandRejected" }>): string {
  const noun = getOperationLabel(event.payload.rejected_operation, "noun");
  return `Could not start '${noun}'. ${event.payload.reason}`;
}
