import { describe, expect, it } from "vitest";
import type { Rows } from "../src/lib/rows";
import { buildThreads, messageKey, normalizeMessageId, singleThreads, threadsOf, type Thread } from "../src/lib/threads";
import { summary } from "./fixtures";

const uids = (threads: ReturnType<typeof buildThreads>) => threads.map((t) => t.messages.map((m) => m.uid));

describe("messageKey and ids", () => {
  it("joins account, folder and uid with U+0001", () => {
    expect(messageKey({ accountId: "a", folder: "INBOX/x", uid: 7 })).toBe("a\u0001INBOX/x\u00017");
  });

  it.each([
    [" <ABC@Host> ", "abc@host"],
    ["abc@host", "abc@host"],
    ["<>", undefined],
    ["  ", undefined],
    [undefined, undefined],
  ])("normalizeMessageId(%j) = %j", (id, out) => expect(normalizeMessageId(id)).toBe(out));
});

describe("buildThreads", () => {
  it("links replies by in-reply-to and references whatever their subject", () => {
    const threads = buildThreads([
      summary(1, { messageId: "<A@x>", subject: "Treffen" }),
      summary(2, { inReplyTo: "<a@X> ", subject: "Ganz anders" }),
      summary(3, { references: ["<zzz@x>", " <A@X>"], subject: "Noch was" }),
      summary(4, { inReplyTo: "<missing@x>", subject: "Allein" }),
    ]);
    expect(uids(threads)).toEqual([[4], [1, 2, 3]]);
  });

  it("links equal subjects only through the anchor and only with a prefix", () => {
    const threads = buildThreads([
      summary(1, { subject: "Plan" }),
      summary(2, { subject: "plan" }),
      summary(3, { subject: "Re: PLAN" }),
    ]);
    expect(uids(threads)).toEqual([[1, 3], [2]]);
  });

  it("links a later plain subject to a prefixed anchor", () => {
    expect(uids(buildThreads([summary(1, { subject: "AW: Plan" }), summary(2, { subject: "Plan" })]))).toEqual([[1, 2]]);
  });

  it("never joins messages of different accounts", () => {
    const threads = buildThreads([
      summary(1, { messageId: "<a@x>", subject: "Plan" }),
      summary(2, { accountId: "acc2", inReplyTo: "<a@x>", subject: "Re: Plan" }),
      summary(3, { accountId: "acc2", messageId: "<a@x>", subject: "other" }),
    ]);
    expect(threads.map((t) => t.messages.map((m) => `${m.accountId}:${m.uid}`))).toEqual([
      ["acc2:2", "acc2:3"],
      ["acc1:1"],
    ]);
  });

  it("keeps messages whose subject is only prefixes out of subject links", () => {
    expect(uids(buildThreads([summary(1, { subject: "Re:" }), summary(2, { subject: "AW: " })]))).toEqual([[2], [1]]);
  });

  it("orders messages oldest first (uid on equal dates) and threads by their latest date", () => {
    const d = "2026-01-01T10:00:00Z";
    const threads = buildThreads([
      summary(9, { subject: "Re: X", date: d, seen: false, flagged: true }),
      summary(5, { subject: "X", date: d, hasAttachments: true, seen: false }),
      summary(7, { subject: "Y", date: "2026-01-02T10:00:00Z" }),
      summary(8, { subject: "Z", date: d }),
    ]);
    expect(uids(threads)).toEqual([[7], [5, 9], [8]]);
    const x = threads[1];
    expect(x.id).toBe(messageKey(x.latest));
    expect(x.latest.uid).toBe(9);
    expect([x.unread, x.flagged, x.hasAttachments]).toEqual([2, true, true]);
  });

  it("gives the thread the key of its newest message, which changes when a newer one joins", () => {
    const first = [summary(1, { messageId: "<a@x>" })];
    const before = buildThreads(first)[0].id;
    const after = buildThreads([...first, summary(2, { inReplyTo: "<a@x>" })])[0].id;
    expect(before).toBe(messageKey(first[0]));
    expect(after).toBe(messageKey(summary(2)));
  });

  it("threads 5,000 summaries with a long reply chain and shared subjects", () => {
    const list = [];
    for (let i = 0; i < 5000; i++) {
      if (i < 2500) list.push(summary(i, { messageId: `<m${i}@x>`, inReplyTo: i > 0 ? `<m${i - 1}@x>` : undefined }));
      else {
        const topic = Math.floor((i - 2500) / 50);
        list.push(summary(i, { subject: i % 2 ? `Re: Topic ${topic}` : `Topic ${topic}` }));
      }
    }
    const threads = buildThreads(list);
    const chain = threads.find((t) => t.messages[0].uid === 0)!;
    expect(chain.messages).toHaveLength(2500);
    // each of the 50 topics: its anchor with the 25 prefixed messages, the 24 other plain ones alone
    expect(threads).toHaveLength(1 + 50 * (1 + 24));
    expect(threads.filter((t) => t.messages.length === 26)).toHaveLength(50);
    expect(threads.reduce((n, t) => n + t.messages.length, 0)).toBe(5000);
  });
});

describe("singleThreads", () => {
  it("makes one thread per message, newest first, stable on equal dates", () => {
    const d = "2026-01-01T10:00:00Z";
    const threads = singleThreads([
      summary(1, { date: d, seen: false }),
      summary(2, { date: "2026-01-03T10:00:00Z", messageId: "<a@x>" }),
      summary(3, { date: d, inReplyTo: "<a@x>" }),
    ]);
    expect(uids(threads)).toEqual([[2], [1], [3]]);
    expect(threads.map((t) => t.unread)).toEqual([0, 1, 0]);
    expect(threads[0].id).toBe(messageKey(threads[0].latest));
  });
});

describe("threadsOf on a growing list", () => {
  // Pages of older messages whose replies, references and subjects reach across the pages in both directions,
  // with equal dates: the extended conversations equal those built afresh from the whole list.
  const random = (seed: number) => () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const page = (from: number, count: number, next: () => number) =>
    Array.from({ length: count }, (_, k) => {
      const i = from - k; // newest first, as the pages come
      const other = () => Math.floor(next() * 400);
      return summary(i, {
        messageId: `<m${i}@x>`,
        inReplyTo: next() < 0.3 ? `<m${other()}@x>` : undefined,
        references: next() < 0.3 ? [`<m${other()}@x>`] : [],
        subject: `${next() < 0.4 ? "Re: " : ""}Topic ${other() % 30}`,
        date: new Date(Date.UTC(2026, 0, 1, 8, next() < 0.1 ? 0 : i)).toISOString(),
      });
    });
  const shape = (threads: Rows<Thread>) => threads.map((t) => [t.id, ...t.messages.map((m) => m.uid)]);

  it.each([true, false])("extends page by page as a fresh build would (conversations %s)", (conversations) => {
    const next = random(7);
    let list = page(400, 50, next);
    let built = threadsOf(list, conversations);
    for (let top = 350; top > 0; top -= 50) {
      const before = built.threads;
      list = [...list, ...page(top, 50, next)];
      built = threadsOf(list, conversations, built);
      expect(shape(built.threads)).toEqual(shape(threadsOf(list, conversations).threads));
      // conversations that gained nothing stay the same objects
      const kept = before.filter((t) => built.threads.includes(t)).length;
      expect(kept).toBeGreaterThan(0);
      if (!conversations) expect(kept).toBe(before.length);
    }
  });

  // A page below the list whose messages belong to conversations shown above it.
  const d = (minute: number) => new Date(Date.UTC(2026, 0, 1, 8, minute)).toISOString();
  it.each([
    {
      name: "a reply on the page whose parent is shown",
      shown: [summary(20, { messageId: "<p@x>", date: d(20) }), summary(19, { date: d(19) })],
      // written later than the parent: the conversation's newest message now, above the other one shown
      page: [summary(10, { inReplyTo: "<p@x>", date: d(21) })],
      merged: [20, 10],
    },
    {
      name: "the parent of a shown reply (an orphan until then)",
      shown: [summary(20, { references: ["<p@x>"], date: d(20) }), summary(19, { date: d(19) })],
      page: [summary(10, { messageId: "<p@x>", date: d(10) })],
      merged: [10, 20],
    },
    {
      name: "a plain subject below its prefixed one",
      shown: [summary(20, { subject: "Re: Plan", date: d(20) }), summary(19, { subject: "Anders", date: d(19) })],
      page: [summary(10, { subject: "Plan", date: d(10) })],
      merged: [10, 20],
    },
    {
      name: "a message joining two shown conversations",
      shown: [
        summary(20, { inReplyTo: "<a@x>", date: d(20) }),
        summary(19, { date: d(19) }),
        summary(18, { references: ["<b@x>"], date: d(18) }),
      ],
      page: [summary(10, { messageId: "<a@x>", inReplyTo: "<b@x>", date: d(10) }), summary(9, { messageId: "<b@x>", date: d(9) })],
      merged: [9, 10, 18, 20],
    },
  ])("joins $name, as a fresh build does", ({ shown, page, merged }) => {
    const before = threadsOf(shown, true);
    const list = [...shown, ...page];
    const after = threadsOf(list, true, before);
    expect(shape(after.threads)).toEqual(shape(threadsOf(list, true).threads));
    expect(after.threads.some((t) => t.messages.map((m) => m.uid).join() === merged.join())).toBe(true);
    // without conversations every message stands alone
    expect(threadsOf(list, false, threadsOf(shown, false)).threads.length).toBe(list.length);
  });

  it("builds afresh for a list that does not continue the previous one", () => {
    const next = random(3);
    const a = page(100, 50, next);
    const first = threadsOf(a, true);
    const changed = [{ ...a[0], subject: "Anders" }, ...a.slice(1), ...page(50, 50, next)];
    expect(shape(threadsOf(changed, true, first).threads)).toEqual(shape(buildThreads(changed)));
    // a state already extended once is not extended again (a second call with the same previous list)
    const longer = [...a, ...page(50, 50, next)];
    threadsOf(longer, true, first);
    expect(shape(threadsOf(longer, true, first).threads)).toEqual(shape(buildThreads(longer)));
  });
});
