// Small text helpers of the diff summaries.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(n: number | null | undefined): string {
  if (!n) return "0 B";
  const k = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(Math.abs(n)) / Math.log(1024))));
  const value = Math.round((n / 1024 ** k) * 10) / 10;
  return `${String(value)} ${UNITS[k]}`;
}

export function truncateText(text: string, max: number): string {
  return text.length <= max ? text : `${text.slice(0, Math.max(0, max - 3))}...`;
}

export function shortenOid(oid: string): string {
  return oid.length <= 16 ? oid : `${oid.slice(0, 8)}...${oid.slice(-8)}`;
}

/** The size change text ("+1.5 KB", "-200 B") and its colour; null when the size did not change. */
export function sizeChange(before: number | null | undefined, after: number | null | undefined) {
  const delta = (after ?? 0) - (before ?? 0);
  if (delta === 0) return null;
  return { text: `${delta > 0 ? "+" : ""}${formatBytes(delta)}`, grew: delta > 0 };
}
