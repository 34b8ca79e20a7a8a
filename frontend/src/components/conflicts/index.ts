export { ConflictPanel } from "./ConflictPanel";
export { ConflictStrategyMenu } from "./ConflictStrategyMenu";
export { useConflictStrategyReset } from "./useConflictStrategyReset";
export * from "./conflictModel";
