import { describe, expect, it } from "vitest";
import { RowList, indexNear } from "../src/lib/rows";

describe("RowList", () => {
  it("reads as the array it stands for through any mix of changes, and earlier lists stay as they were", () => {
    let seed = 11;
    const random = (n: number) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
    let list = RowList.from<number>([]);
    let model: number[] = [];
    const kept: [RowList<number>, number[]][] = [];
    let next = 0;
    for (let step = 0; step < 600; step++) {
      const op = random(10);
      if (op < 3) {
        // a page at the end, up to a few blocks long
        const page = Array.from({ length: random(200) }, () => next++);
        list = list.concat(page);
        model = [...model, ...page];
      } else if (op < 7) {
        const at = random(model.length + 1);
        list = list.insert(at, next);
        model.splice(at, 0, next++);
      } else {
        const at = random(model.length + 1) - 1; // -1 and the length itself change nothing
        list = list.remove(at);
        if (at >= 0 && at < model.length) model.splice(at, 1);
      }
      if (step % 40 === 0) kept.push([list, model.slice()]);
    }
    kept.push([list, model]);
    for (const [l, m] of kept) {
      expect(l.length).toBe(m.length);
      expect([...l]).toEqual(m);
      for (let i = -2; i <= m.length + 1; i += 37) expect(l.at(i)).toBe(m.at(i));
      expect(l.slice(m.length - 300, -5)).toEqual(m.slice(m.length - 300, -5));
      expect(l.slice(130, 260)).toEqual(m.slice(130, 260));
    }
  });

  it("splits a block that grows by inserts in one place and drops the blocks emptied", () => {
    let list = RowList.from([0, 1, 2, 3]);
    const model = [0, 1, 2, 3];
    for (let k = 0; k < 600; k++) {
      list = list.insert(2, 100 + k);
      model.splice(2, 0, 100 + k);
    }
    expect([...list]).toEqual(model);
    expect(list.at(300)).toBe(model[300]);
    while (list.length > 1) list = list.remove(list.length >> 1);
    expect([...list.concat([7])]).toEqual([0, 7]);
    expect(list.remove(0).length).toBe(0);
    expect([...list.remove(0).insert(0, 5)]).toEqual([5]);
  });

  it("answers the array methods the interface uses with the indexes of the whole list", () => {
    const list = RowList.from(Array.from({ length: 400 }, (_, i) => i * 2));
    expect(RowList.from(list)).toBe(list);
    expect(list.findIndex((v) => v === 600)).toBe(300);
    expect(list.find((_v, i) => i === 299)).toBe(598);
    expect(list.filter((v, i) => v % 100 === 0 && i > 100)).toEqual([300, 400, 500, 600, 700]);
    expect(list.some((v) => v === 799)).toBe(false);
    expect(list.every((v, i) => v === 2 * i)).toBe(true);
    expect(list.includes(798)).toBe(true);
    expect(list.map((v, i) => v - i).slice(-1)).toEqual([399]);
    expect(indexNear(list, (v) => v === 10, 5)).toBe(5);
    expect(indexNear(list, (v) => v === 10, 9)).toBe(5);
    expect(indexNear(list, (v) => v === 1, 0)).toBe(-1);
  });
});
