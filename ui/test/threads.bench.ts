// Threading speed: run with `npm run bench` (not part of the tests).
import { bench, describe } from "vitest";
import { buildThreads, singleThreads, threadsOf } from "../src/lib/threads";
import { summary } from "./fixtures";

const list = Array.from({ length: 5000 }, (_, i) =>
  summary(i, {
    accountId: `acc${i % 3}`,
    messageId: `<m${i}@x>`,
    inReplyTo: i % 4 ? `<m${i - 1}@x>` : undefined,
    references: i % 4 ? [`<m${i - (i % 4)}@x>`] : [],
    subject: i % 2 ? `Re: Topic ${i % 400}` : `Topic ${i % 400}`,
  }),
);

describe("5,000 summaries", () => {
  bench("buildThreads", () => {
    buildThreads(list);
  });
  bench("singleThreads", () => {
    singleThreads(list);
  });
});

// An older page of 50 added below lists of 2,000, 20,000 and 100,000 messages (each run adds the next page), in
// conversations of a few messages each: the cost should not grow with the rows above it. (A page that joins a
// conversation rebuilds that conversation, so one that spans the whole folder costs its size.)
const message = (i: number) =>
  summary(i, {
    messageId: `<m${i}@x>`,
    inReplyTo: i % 4 ? `<m${i - 1}@x>` : undefined,
    references: i % 4 ? [`<m${i - (i % 4)}@x>`] : [],
    subject: i % 2 ? `Re: Topic ${Math.floor(i / 8)}` : `Topic ${Math.floor(i / 8)}`,
  });
for (const rows of [2000, 20000, 100000]) {
  describe(`an older page below ${rows.toLocaleString("en")} rows`, () => {
    let list = Array.from({ length: rows }, (_, k) => message(1_000_000 - k));
    let built = threadsOf(list, true);
    let next = 1_000_000 - rows;
    bench("threadsOf, extended", () => {
      const page = Array.from({ length: 50 }, () => message(next--));
      list = list.concat(page);
      built = threadsOf(list, true, built);
    });
  });
}
