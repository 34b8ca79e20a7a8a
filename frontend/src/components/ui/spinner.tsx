import { cn } from "./cn";

const SIZES = { xs: "h-3 w-3", sm: "h-4 w-4", md: "h-5 w-5", lg: "h-6 w-6" } as const;

export type SpinnerSize = keyof typeof SIZES;

export function Spinner({ size = "sm", className }: { size?: SpinnerSize; className?: string }) {
  return (
    <svg
      className={cn("animate-spin text-primary", SIZES[size], className)}
      xmlns="http://www.w3.org/2000/svg"
      fill="none"
      viewBox="0 0 24 24"
      role="status"
      aria-label="Loading"
    >
      <circle className="opacity-25" cx="12" cy="12" r="10" stroke="currentColor" strokeWidth="4" />
      <path className="opacity-75" fill="currentColor" d="M4 12a8 8 0 018-8V0C5.373 0 0 5.373 0 12h4z" />
    </svg>
  );
}
