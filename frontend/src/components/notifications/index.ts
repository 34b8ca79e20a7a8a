export { OPERATION_LABELS, getOperationLabel, type OperationLabel } from "./operationLabels";
export { formatFailure, commandRejectedMessage } from "./formatFailure";
export { useCompletionToasts, announceCompletion } from "./useCompletionToasts";
export { useNotify } from "./useNotify";
export { ToastStack } from "./ToastStack";
export { computeToastLayout, toastDuration } from "./toastLayout";
export { callCommand, callHost, failureMessage, reportFailure } from "./reportFailure";
