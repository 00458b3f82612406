import { describe, expect, it } from "vitest";
import { RowList } from "../src/lib/rows";
import { lowestUid, withOlderPage } from "../src/mail/useMessageList";
import { summary } from "./fixtures";

const m = (accountId: string, uid: number) => summary(uid, { accountId });
const ids = (list: Iterable<{ accountId: string; uid: number }>) => [...list].map((x) => `${x.accountId}:${x.uid}`);

describe("older pages below the list", () => {
  it("add only what is older than each account's messages shown and ask the next page below them", () => {
    const shown = RowList.from([m("a1", 7), m("a1", 4), m("a2", 9)]);
    expect(lowestUid(shown, "a1")).toBe(4);
    expect(lowestUid(shown, "a3")).toBeUndefined();
    // 5 was put above by a refresh meanwhile
    const next = withOlderPage(shown, [m("a1", 5), m("a1", 3), m("a1", 2), m("a2", 1)]);
    expect(ids(next)).toEqual(["a1:7", "a1:4", "a2:9", "a1:3", "a1:2", "a2:1"]);
    expect(ids(shown)).toEqual(["a1:7", "a1:4", "a2:9"]);
    expect([lowestUid(next, "a1"), lowestUid(next, "a2")]).toEqual([2, 1]);
    const third = withOlderPage(next, [m("a1", 2), m("a1", 1), m("a3", 8)]);
    expect(ids(third).slice(6)).toEqual(["a1:1", "a3:8"]);
    expect([lowestUid(third, "a1"), lowestUid(third, "a3")]).toEqual([1, 8]);
    // a list given as an array is read once
    expect(lowestUid([m("a1", 3), m("a1", 6)], "a1")).toBe(3);
  });
});
