// Syntax colouring of one diff line at a time, and the split of its tokens at the intra-line
// highlight and the selection.
import type { CSSProperties } from "react";
import { Prism, normalizeTokens, themes } from "prism-react-renderer";

export interface ColouredToken {
  content: string;
  types: string[];
}

export interface Segment {
  content: string;
  style: CSSProperties | undefined;
  highlighted: boolean;
  selected: boolean;
}

export interface CharRange {
  start: number;
  end: number;
}

const theme = themes.vsDark;
const styleByType = new Map<string, CSSProperties>();
for (const entry of theme.styles) {
  for (const type of entry.types) if (!styleByType.has(type)) styleByType.set(type, entry.style as CSSProperties);
}

export function tokenStyle(types: string[]): CSSProperties | undefined {
  let style: CSSProperties | undefined;
  for (const type of types) {
    const s = styleByType.get(type);
    if (s) style = { ...style, ...s };
  }
  return style;
}

/** The tokens of one line; one plain token when the language has no grammar. */
export function tokenizeLine(text: string, language: string): ColouredToken[] {
  const grammar = (Prism.languages as Record<string, unknown>)[language];
  if (!grammar || text.length === 0) return [{ content: text, types: ["plain"] }];
  const lines = normalizeTokens(Prism.tokenize(text, grammar as Parameters<typeof Prism.tokenize>[1]));
  return (lines[0] ?? []).map((t) => ({ content: t.content, types: t.types }));
}

/**
 * Splits the tokens at the edges of `highlight` and `selection` (UTF-16 offsets into the joined
 * text) and marks every piece with what covers it. Empty pieces are dropped.
 */
export function splitTokensAtRange(tokens: ColouredToken[], highlight: CharRange | null, selection: CharRange | null): Segment[] {
  const cuts = new Set<number>();
  for (const r of [highlight, selection]) {
    if (r && r.end > r.start) {
      cuts.add(r.start);
      cuts.add(r.end);
    }
  }
  const inside = (r: CharRange | null, at: number) => r !== null && at >= r.start && at < r.end;
  const out: Segment[] = [];
  let offset = 0;
  for (const token of tokens) {
    const style = tokenStyle(token.types);
    const end = offset + token.content.length;
    const points = [offset, ...[...cuts].filter((c) => c > offset && c < end).sort((a, b) => a - b), end];
    for (let i = 0; i + 1 < points.length; i++) {
      const from = points[i];
      const to = points[i + 1];
      if (to <= from) continue;
      out.push({
        content: token.content.slice(from - offset, to - offset),
        style,
        highlighted: inside(highlight, from),
        selected: inside(selection, from),
      });
    }
    offset = end;
  }
  return out;
}
