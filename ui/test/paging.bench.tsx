// What an older page of 50 costs the page below lists of 2,000, 20,000 and 100,000 rows: run with `npm run bench`
// (not part of the tests). Each run adds the next page, so the list grows by 50 rows a run (the runs are few).
// The cost should not grow with the rows above the page.
import { act } from "react";
import { bench, describe } from "vitest";
import { App } from "../src/App";
import { DEFAULT_SETTINGS } from "../src/lib/mailtext";
import type { MessageSummary } from "../src/lib/model";
import { RowList, indexNear, type Rows } from "../src/lib/rows";
import { messageKey, threadsOf } from "../src/lib/threads";
import { lowestUid, withOlderPage } from "../src/mail/useMessageList";
import { summary } from "./fixtures";
import { account, buttonByText, click, flush, mount, page, type Mounted } from "./screen-helpers";
import { shell } from "./shell-double";

const SIZES = [2000, 20000, 100000];
const RUNS = { time: 0, iterations: 60, warmupTime: 0, warmupIterations: 5 };
const TOP = 1_000_000;

// Conversations of a few messages (replies to the one before, references to the first), subject links across
// eight messages: every page boundary cuts through a conversation, so each page also joins one shown above it.
const message = (i: number): MessageSummary =>
  summary(i, {
    accountId: "a1",
    messageId: `<m${i}@x>`,
    inReplyTo: i % 4 ? `<m${i - 1}@x>` : undefined,
    references: i % 4 ? [`<m${i - (i % 4)}@x>`] : [],
    subject: i % 2 ? `Re: Topic ${Math.floor(i / 8)}` : `Topic ${Math.floor(i / 8)}`,
    date: new Date(Date.UTC(2000, 0, 1) + i * 60_000).toISOString().replace(".000Z", "Z"),
  });
const newest = (count: number, below = TOP + 1) => Array.from({ length: count }, (_, k) => message(below - 1 - k));

// The page's own steps for an older page: the uid to ask before, the list with the page below it, the
// conversations extended, the open conversation found again.
for (const rows of SIZES) {
  describe(`an older page below ${rows.toLocaleString("en")} rows: the list's steps`, () => {
    let list: Rows<MessageSummary> = RowList.from(newest(rows));
    let built = threadsOf(list, true);
    const open = messageKey(message(TOP - 10));
    let openAt = -1;
    bench(
      "lowest uid, page added, threads extended, open conversation found",
      () => {
        const before = lowestUid(list, "a1")!;
        list = withOlderPage(list, newest(50, before));
        built = threadsOf(list, true, built);
        openAt = indexNear(built.threads, (c) => c.messages.some((m) => messageKey(m) === open), openAt);
      },
      RUNS,
    );
  });
}

// The whole screen in jsdom with a conversation open: "Load older" clicked, the page answered by the shell
// double, drawn.
for (const rows of SIZES) {
  describe(`an older page below ${rows.toLocaleString("en")} rows: the screen`, () => {
    let ui: Mounted | undefined;
    const start = async () => {
      shell.answer("plugin:app|bundle_type", () => "deb");
      shell.answer("settings_get", () => DEFAULT_SETTINGS);
      shell.answer("mail_folders", () => ({ ok: true, data: [] }));
      shell.answer("set_unread", () => null);
      shell.answer("accounts_list", () => ({ ok: true, data: [account("a1")] }));
      const first = page(newest(rows), { total: TOP, hasMore: true });
      shell.answer("mail_list", (args) => {
        const before = (args.opts as { before?: number } | undefined)?.before;
        return { ok: true, data: before === undefined ? first : page(newest(50, before), { total: TOP, hasMore: true }) };
      });
      shell.answer("mail_get", (args) => {
        const m = message((args.message as { uid: number }).uid);
        return { ok: true, data: { ...m, bcc: [], replyTo: [], text: "Hallo", hasRemoteContent: false, attachments: [] } };
      });
      ui = mount(<App />);
      await flush();
      await flush();
      // a conversation open in the reader, as while reading down the list
      click(ui.el.querySelector('[data-ui="row"]'));
      await flush();
    };
    bench(
      '"Load older" clicked and drawn',
      async () => {
        click(buttonByText(ui!.el, "Load older"));
        await flush();
      },
      {
        ...RUNS,
        setup: async () => {
          if (!ui) await start();
        },
        teardown: (_task, mode) => {
          if (mode !== "run") return;
          act(() => ui?.unmount());
          ui = undefined;
          shell.reset();
        },
      },
    );
  });
}
