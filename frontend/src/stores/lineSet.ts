// A set of canonical line indexes kept as one byte per line: copying it for the next state of a
// 100,000-line file is a block copy, where a hash set would rehash every member. Iterates in
// ascending line order.

export class LineSet implements ReadonlySet<number> {
  private constructor(
    private bits: Uint8Array,
    private count: number,
  ) {}

  static empty(): LineSet {
    return new LineSet(new Uint8Array(0), 0);
  }

  static from(lines: Iterable<number>): LineSet {
    if (lines instanceof LineSet) return lines.clone();
    const set = LineSet.empty();
    for (const line of lines) set.add(line);
    return set;
  }

  /** Every line of the given ranges. */
  static ofRanges(ranges: readonly { start: number; length: number }[]): LineSet {
    const end = ranges.reduce((m, r) => Math.max(m, r.start + r.length), 0);
    const set = new LineSet(new Uint8Array(end), 0);
    for (const r of ranges) {
      if (r.length <= 0) continue;
      set.bits.fill(1, r.start, r.start + r.length);
    }
    let count = 0;
    for (let i = 0; i < end; i++) count += set.bits[i];
    set.count = count;
    return set;
  }

  clone(): LineSet {
    return new LineSet(this.bits.slice(), this.count);
  }

  get size(): number {
    return this.count;
  }

  has(line: number): boolean {
    return line >= 0 && line < this.bits.length && this.bits[line] === 1;
  }

  add(line: number): this {
    if (!Number.isInteger(line) || line < 0) throw new RangeError(`not a line index: ${line}`);
    if (line >= this.bits.length) {
      const grown = new Uint8Array(Math.max(line + 1, this.bits.length * 2));
      grown.set(this.bits);
      this.bits = grown;
    }
    if (this.bits[line] === 0) {
      this.bits[line] = 1;
      this.count += 1;
    }
    return this;
  }

  delete(line: number): boolean {
    if (!this.has(line)) return false;
    this.bits[line] = 0;
    this.count -= 1;
    return true;
  }

  /** Puts lines start..end-1 in the set (`on`) or out of it; returns how many changed. */
  assignRange(start: number, end: number, on: boolean): number {
    if (!Number.isInteger(start) || !Number.isInteger(end) || start < 0) throw new RangeError(`not a line range: ${start}..${end}`);
    if (on && end > this.bits.length) {
      const grown = new Uint8Array(Math.max(end, this.bits.length * 2));
      grown.set(this.bits);
      this.bits = grown;
    }
    const bits = this.bits;
    const stop = Math.min(end, bits.length);
    let present = 0;
    for (let i = start; i < stop; i++) present += bits[i];
    if (start < stop) bits.fill(on ? 1 : 0, start, stop);
    const changed = on ? end - start - present : present;
    this.count += on ? changed : -changed;
    return changed;
  }

  *values(): SetIterator<number> {
    const bits = this.bits;
    for (let i = 0; i < bits.length; i++) if (bits[i] === 1) yield i;
  }

  keys(): SetIterator<number> {
    return this.values();
  }

  *entries(): SetIterator<[number, number]> {
    for (const v of this.values()) yield [v, v];
  }

  [Symbol.iterator](): SetIterator<number> {
    return this.values();
  }

  forEach(callback: (value: number, key: number, set: ReadonlySet<number>) => void, thisArg?: unknown): void {
    for (const v of this.values()) callback.call(thisArg, v, v, this);
  }
}
