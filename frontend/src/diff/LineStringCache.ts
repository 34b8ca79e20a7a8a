/** A small LRU of decoded line strings over an insertion-ordered map. */
export class LineStringCache {
  private readonly map = new Map<number, string>();

  constructor(readonly capacity = 200) {}

  get size(): number {
    return this.map.size;
  }

  get(key: number): string | undefined {
    const value = this.map.get(key);
    if (value !== undefined) {
      this.map.delete(key);
      this.map.set(key, value);
    }
    return value;
  }

  set(key: number, value: string): void {
    this.map.delete(key);
    if (this.map.size >= this.capacity) {
      const oldest = this.map.keys().next();
      if (!oldest.done) this.map.delete(oldest.value);
    }
    this.map.set(key, value);
  }

  has(key: number): boolean {
    return this.map.has(key);
  }
}
