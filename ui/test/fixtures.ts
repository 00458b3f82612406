import type { MessageSummary } from "../src/lib/model";

/** A summary with quiet defaults; `n` sets the uid and a date n minutes after a fixed start. */
export function summary(n: number, over: Partial<MessageSummary> = {}): MessageSummary {
  return {
    accountId: "acc1",
    folder: "INBOX",
    uid: n,
    references: [],
    subject: `Betreff ${n}`,
    to: [],
    cc: [],
    date: new Date(Date.UTC(2026, 0, 1, 8, n)).toISOString().replace(".000Z", "Z"),
    seen: true,
    flagged: false,
    answered: false,
    draft: false,
    hasAttachments: false,
    size: 1000,
    ...over,
  };
}
