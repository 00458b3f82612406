// Long lists that change by a few rows at a time: the list and its conversations grow by a page of older messages
// (or a conversation moves), and each such step should cost what the rows it changes cost, not what the list holds.

/** What the interface reads from a list of rows: an array is one, and so is a `RowList`. */
export interface Rows<T> extends Iterable<T> {
  readonly length: number;
  at(index: number): T | undefined;
  slice(start?: number, end?: number): T[];
  find(predicate: (value: T, index: number) => unknown): T | undefined;
  findIndex(predicate: (value: T, index: number) => unknown): number;
  filter(predicate: (value: T, index: number) => unknown): T[];
  some(predicate: (value: T, index: number) => unknown): boolean;
  every(predicate: (value: T, index: number) => unknown): boolean;
  map<U>(f: (value: T, index: number) => U): U[];
  forEach(f: (value: T, index: number) => void): void;
  includes(value: T): boolean;
}

/** Rows per block: a change copies the block it falls in and the table of blocks (a hundredth of the list). */
const BLOCK = 128;

/**
 * An unchangeable list kept in blocks of rows: adding rows at the end, inserting or removing one returns a new list
 * that shares every block it did not change with this one.
 */
export class RowList<T> implements Rows<T> {
  readonly length: number;

  private constructor(
    private readonly blocks: readonly (readonly T[])[],
    /** The index of each block's first row. */
    private readonly starts: readonly number[],
  ) {
    const k = blocks.length;
    this.length = k === 0 ? 0 : starts[k - 1] + blocks[k - 1].length;
  }

  static empty<T>(): RowList<T> {
    return new RowList<T>([], []);
  }

  /** The rows of `items` (a list already a `RowList` is returned as it is). */
  static from<T>(items: Rows<T> | readonly T[]): RowList<T> {
    if (items instanceof RowList) return items;
    return RowList.empty<T>().concat(Array.isArray(items) ? items : [...items]);
  }

  /** This list with `items` added at its end. */
  concat(items: readonly T[]): RowList<T> {
    if (items.length === 0) return this;
    const blocks = this.blocks.slice();
    const starts = this.starts.slice();
    let from = 0;
    let length = this.length;
    const k = blocks.length;
    if (k > 0 && blocks[k - 1].length < BLOCK) {
      from = Math.min(items.length, BLOCK - blocks[k - 1].length);
      blocks[k - 1] = blocks[k - 1].concat(items.slice(0, from));
      length += from;
    }
    for (; from < items.length; from += BLOCK) {
      const block = items.slice(from, from + BLOCK);
      blocks.push(block);
      starts.push(length);
      length += block.length;
    }
    return new RowList(blocks, starts);
  }

  /** This list with `item` inserted before the row at `index` (at the end for the list's length). */
  insert(index: number, item: T): RowList<T> {
    if (index >= this.length) return this.concat([item]);
    const b = this.blockOf(Math.max(0, index));
    const block = this.blocks[b].slice();
    block.splice(index - this.starts[b], 0, item);
    const blocks = this.blocks.slice();
    const starts = this.starts.slice();
    for (let i = b + 1; i < starts.length; i++) starts[i]++;
    if (block.length > 2 * BLOCK) {
      const half = block.length >>> 1;
      blocks.splice(b, 1, block.slice(0, half), block.slice(half));
      starts.splice(b + 1, 0, starts[b] + half);
    } else {
      blocks[b] = block;
    }
    return new RowList(blocks, starts);
  }

  /** This list without the row at `index`. */
  remove(index: number): RowList<T> {
    if (index < 0 || index >= this.length) return this;
    const b = this.blockOf(index);
    const blocks = this.blocks.slice();
    const starts = this.starts.slice();
    for (let i = b + 1; i < starts.length; i++) starts[i]--;
    if (blocks[b].length === 1) {
      blocks.splice(b, 1);
      starts.splice(b, 1);
    } else {
      const block = blocks[b].slice();
      block.splice(index - starts[b], 1);
      blocks[b] = block;
    }
    return new RowList(blocks, starts);
  }

  /** The block that holds the row at `index` (0 <= index < length). */
  private blockOf(index: number): number {
    let lo = 0;
    let hi = this.starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >>> 1;
      if (this.starts[mid] <= index) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  at(index: number): T | undefined {
    if (index < 0) index += this.length;
    if (index < 0 || index >= this.length) return undefined;
    const b = this.blockOf(index);
    return this.blocks[b][index - this.starts[b]];
  }

  slice(start = 0, end = this.length): T[] {
    const from = Math.max(0, start < 0 ? start + this.length : start);
    const to = Math.min(this.length, end < 0 ? end + this.length : end);
    const out: T[] = [];
    if (from >= to) return out;
    for (let b = this.blockOf(from); b < this.blocks.length && this.starts[b] < to; b++) {
      const s = this.starts[b];
      const block = this.blocks[b];
      for (let i = Math.max(0, from - s); i < block.length && s + i < to; i++) out.push(block[i]);
    }
    return out;
  }

  *[Symbol.iterator](): Iterator<T> {
    for (const block of this.blocks) yield* block;
  }

  findIndex(predicate: (value: T, index: number) => unknown): number {
    for (let b = 0; b < this.blocks.length; b++) {
      const block = this.blocks[b];
      for (let i = 0; i < block.length; i++) if (predicate(block[i], this.starts[b] + i)) return this.starts[b] + i;
    }
    return -1;
  }

  find(predicate: (value: T, index: number) => unknown): T | undefined {
    const i = this.findIndex(predicate);
    return i < 0 ? undefined : this.at(i);
  }

  some(predicate: (value: T, index: number) => unknown): boolean {
    return this.findIndex(predicate) >= 0;
  }

  every(predicate: (value: T, index: number) => unknown): boolean {
    return this.findIndex((v, i) => !predicate(v, i)) < 0;
  }

  includes(value: T): boolean {
    return this.findIndex((v) => v === value) >= 0;
  }

  forEach(f: (value: T, index: number) => void): void {
    this.findIndex((v, i) => void f(v, i));
  }

  map<U>(f: (value: T, index: number) => U): U[] {
    const out: U[] = [];
    this.forEach((v, i) => out.push(f(v, i)));
    return out;
  }

  filter(predicate: (value: T, index: number) => unknown): T[] {
    const out: T[] = [];
    this.forEach((v, i) => {
      if (predicate(v, i)) out.push(v);
    });
    return out;
  }
}

/**
 * The index of the one row that `match` accepts, looked for first at `hint`, where it stood before: a page added
 * below or a row changed elsewhere leaves it there, and the whole list is searched only when it moved.
 */
export function indexNear<T>(rows: Rows<T>, match: (value: T) => boolean, hint: number): number {
  if (hint >= 0 && hint < rows.length && match(rows.at(hint)!)) return hint;
  return rows.findIndex(match);
}
