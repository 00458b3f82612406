// Threading speed: run with `npm run bench` (not part of the tests).
import { bench, describe } from "vitest";
import { buildThreads, singleThreads } from "../src/lib/threads";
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
