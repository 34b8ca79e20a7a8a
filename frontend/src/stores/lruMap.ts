// A fixed-capacity map with least-recently-used eviction. Changing operations mutate the
// shared storage and hand back a new LruMap object over it, so store subscribers that compare
// by reference see every change; older objects of the same map see the changed contents too.

export interface LruNode<K> {
  key: K;
  prev: LruNode<K> | null;
  next: LruNode<K> | null;
}

interface Storage<K, V> {
  entries: Map<K, { value: V; node: LruNode<K> }>;
  recencyList: { head: LruNode<K> | null; tail: LruNode<K> | null };
}

export class LruMap<K, V> {
  private constructor(
    private readonly storage: Storage<K, V>,
    readonly capacity: number,
  ) {}

  static create<K, V>(capacity: number): LruMap<K, V> {
    if (!(capacity >= 1)) throw new Error("Capacity must be at least 1.");
    return new LruMap<K, V>({ entries: new Map(), recencyList: { head: null, tail: null } }, capacity);
  }

  get size(): number {
    return this.storage.entries.size;
  }

  /** Keys from the most to the least recently used. */
  keys(): K[] {
    const out: K[] = [];
    for (let n = this.storage.recencyList.head; n; n = n.next) out.push(n.key);
    return out;
  }

  has(key: K): boolean {
    return this.storage.entries.has(key);
  }

  /** Reads without counting as a use. */
  peek(key: K): V | undefined {
    return this.storage.entries.get(key)?.value;
  }

  /** Reads and marks the entry as the most recently used. */
  get(key: K): V | undefined {
    const entry = this.storage.entries.get(key);
    if (!entry) return undefined;
    this.moveToHead(entry.node);
    return entry.value;
  }

  set(key: K, value: V): LruMap<K, V> {
    const { entries, recencyList } = this.storage;
    const existing = entries.get(key);
    if (existing) {
      existing.value = value;
      this.moveToHead(existing.node);
      return this.fork();
    }
    const node: LruNode<K> = { key, prev: null, next: null };
    entries.set(key, { value, node });
    if (entries.size > this.capacity && recencyList.tail) {
      const oldest = recencyList.tail;
      this.unlink(oldest);
      entries.delete(oldest.key);
    }
    this.linkAtHead(node);
    return this.fork();
  }

  deleteWhere(predicate: (key: K, value: V) => boolean): LruMap<K, V> {
    const doomed: K[] = [];
    for (const [key, entry] of this.storage.entries) if (predicate(key, entry.value)) doomed.push(key);
    for (const key of doomed) {
      const entry = this.storage.entries.get(key)!;
      this.unlink(entry.node);
      this.storage.entries.delete(key);
    }
    return this.fork();
  }

  private fork(): LruMap<K, V> {
    return new LruMap(this.storage, this.capacity);
  }

  private unlink(node: LruNode<K>) {
    const list = this.storage.recencyList;
    if (node.prev) node.prev.next = node.next;
    else if (list.head === node) list.head = node.next;
    if (node.next) node.next.prev = node.prev;
    else if (list.tail === node) list.tail = node.prev;
    node.prev = node.next = null;
  }

  private linkAtHead(node: LruNode<K>) {
    const list = this.storage.recencyList;
    node.prev = null;
    node.next = list.head;
    if (list.head) list.head.prev = node;
    list.head = node;
    if (!list.tail) list.tail = node;
  }

  private moveToHead(node: LruNode<K>) {
    if (this.storage.recencyList.head === node) return;
    this.unlink(node);
    this.linkAtHead(node);
  }
}
