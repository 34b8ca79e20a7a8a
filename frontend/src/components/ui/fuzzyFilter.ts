import { useMemo, useState } from "react";

export interface Searchable {
  searchText: string;
}

/** Case-insensitive substring or in-order subsequence match on searchText; order kept. */
export function fuzzyFilter<T extends Searchable>(items: T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  if (!q) return items;
  return items.filter((item) => {
    const text = (item.searchText ?? "").toLowerCase();
    if (text.includes(q)) return true;
    let from = 0;
    for (const ch of q) {
      const at = text.indexOf(ch, from);
      if (at < 0) return false;
      from = at + ch.length;
    }
    return true;
  });
}

export function useSearchFilter<T extends Searchable>(items: T[], query?: string, setQuery?: (q: string) => void) {
  const [ownQuery, setOwnQuery] = useState("");
  const q = query ?? ownQuery;
  const set = setQuery ?? setOwnQuery;
  const filteredItems = useMemo(() => fuzzyFilter(items, q), [items, q]);
  return { query: q, setQuery: set, filteredItems };
}
