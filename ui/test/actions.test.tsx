import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { messageActions, nextFocus, type QueuedOp } from "../src/mail/actions";
import { DEFAULT_SETTINGS } from "../src/lib/mailtext";
import type { Folder, MessageDetail, MessageSummary } from "../src/lib/model";
import type { Notices } from "../src/shared/notices";
import { TEXTS_EN } from "../src/lib/texts";
import { buildThreads, messageKey, singleThreads } from "../src/lib/threads";
import { summary } from "./fixtures";
import { account, buttonByText, click, flush, folder, mount, page, type Mounted } from "./screen-helpers";
import { shell } from "./shell-double";

let ui: Mounted | undefined;
let folderLists: Record<string, Folder[]>;
beforeEach(() => {
  localStorage.clear();
  folderLists = {};
  shell.answer("settings_get", () => DEFAULT_SETTINGS);
  shell.answer("mail_folders", (args) => ({ ok: true, data: folderLists[args.accountId as string] ?? [] }));
  shell.answer("set_unread", () => null);
});
afterEach(() => {
  ui?.unmount();
  vi.useRealTimers();
});

/** The mail screen of the given accounts showing `messages` in a1's inbox (or all inboxes with `all`). */
async function showing(messages: MessageSummary[], ids = ["a1"], all = false) {
  ui = mount(<App />);
  shell.next("accounts_list").resolve({ ok: true, data: ids.map((id) => account(id)) });
  await flush();
  if (all) {
    click(buttonByText(ui.el, "All inboxes"));
    await flush();
  }
  for (const call of shell.pending("mail_list")) {
    const own = messages.filter((m) => m.accountId === call.args.accountId);
    call.resolve({ ok: true, data: page(own, { total: own.length }) });
  }
  await flush();
  for (const call of shell.pending("mail_list")) {
    const own = messages.filter((m) => m.accountId === call.args.accountId);
    call.resolve({ ok: true, data: page(own, { total: own.length }) });
  }
  await flush();
  return ui.el;
}

const rows = (el: HTMLElement) => [...el.querySelectorAll<HTMLElement>('[data-ui="row"]')];
const subjects = (el: HTMLElement) => rows(el).map((r) => r.textContent?.match(/Betreff \d+|Re: \w+|\w+ thread/)?.[0]);
// what a notice shows (the hints for assistive technology left out)
const toasts = (el: HTMLElement) =>
  [...el.ownerDocument.querySelectorAll('[data-ui="toasts"] [role="status"]')].map((n) => {
    const shown = n.cloneNode(true) as Element;
    for (const hidden of shown.querySelectorAll(".sr-only")) hidden.remove();
    return shown.textContent;
  });
const total = (el: HTMLElement) => el.querySelector("header p")?.textContent;
/** The oldest pending undo of a queued operation (a load called off when its message left the reader is undone by an id of its own). */
const nextUndo = () => {
  const call = shell.pending("mail_undo").find((c) => String(c.args.opId).startsWith("op-"));
  if (!call) throw new Error("no pending undo of an operation");
  return call;
};
const refsOf = (args: Record<string, unknown>) => (args.messages as { uid: number }[]).map((m) => m.uid);
const listToolbar = (el: HTMLElement) => el.querySelector<HTMLElement>('section [role="toolbar"]')!;
const readerToolbar = (el: HTMLElement) => [...el.querySelectorAll<HTMLElement>('[role="toolbar"]')].at(-1)!;

/** A conversation of three (uids 1–3) and single messages 4, 5 and 6, all in a1's inbox. */
function fiveAndOne(): MessageSummary[] {
  const thread = [1, 2, 3].map((n) =>
    summary(n, {
      accountId: "a1",
      subject: n === 1 ? "Big thread" : "Re: Big thread",
      messageId: `<m${n}@x>`,
      inReplyTo: n > 1 ? `<m${n - 1}@x>` : undefined,
    }),
  );
  return [...thread, ...[4, 5, 6].map((n) => summary(n, { accountId: "a1" }))];
}

describe("removing actions", () => {
  it("delete three conversations of five messages: gone at once, one request, a notice with undo that brings all five back", async () => {
    const el = await showing(fiveAndOne());
    expect(rows(el)).toHaveLength(4); // 6, 5, 4 and the conversation
    expect(total(el)).toBe("6 messages");
    click(rows(el)[0], { ctrlKey: true }); // 6
    click(rows(el)[2], { ctrlKey: true }); // 4
    click(rows(el)[3], { ctrlKey: true }); // the conversation
    click(listToolbar(el).querySelector('[aria-label="Delete"]'));
    expect(subjects(el)).toEqual(["Betreff 5"]);
    expect(total(el)).toBe("1 message");
    const bulk = shell.next("mail_bulk");
    expect(bulk.args.action).toEqual({ kind: "delete" });
    expect(refsOf(bulk.args).sort()).toEqual([1, 2, 3, 4, 6]);
    expect((bulk.args.messages as object[])[0]).toEqual({ accountId: "a1", folder: "INBOX", uid: 6 });
    bulk.resolve({ ok: true, data: { opId: "op-1", delayMs: 5000 } });
    await flush();
    expect(toasts(el)).toEqual(["3 deletedUndo"]);

    click(buttonByText(document.body, "Undo"));
    expect(toasts(el)).toEqual([]);
    const undo = nextUndo();
    expect(undo.args).toEqual({ opId: "op-1" });
    undo.resolve({ ok: true, data: {} });
    await flush();
    expect(rows(el)).toHaveLength(4);
    expect(total(el)).toBe("6 messages");
    expect(toasts(el)).toEqual(["Undone"]);
    expect(el.querySelector('[data-current="true"]')).toBeNull(); // selection and focus are not restored
  });

  it("undo after the list was loaded again meanwhile counts the messages once", async () => {
    const messages = fiveAndOne();
    const el = await showing(messages);
    click(rows(el)[0], { ctrlKey: true }); // 6
    click(listToolbar(el).querySelector('[aria-label="Delete"]'));
    expect(total(el)).toBe("5 messages");
    shell.next("mail_bulk").resolve({ ok: true, data: { opId: "op-2", delayMs: 5000 } });
    await flush();
    // the folder changed (another message read): the server still holds the message whose deletion waits
    shell.emit("mail-event", { type: "folderChanged", accountId: "a1", folder: "INBOX" });
    await flush();
    for (const call of shell.pending("mail_list")) call.resolve({ ok: true, data: page(messages, { total: messages.length }) });
    await flush();
    click(buttonByText(document.body, "Undo"));
    nextUndo().resolve({ ok: true, data: {} });
    await flush();
    expect(rows(el)).toHaveLength(4);
    expect(total(el)).toBe("6 messages");
  });

  // A list the core built before it held the deletion back still holds the message; the reply may reach the page
  // only after the page took the message out (or, after an undo, still lack it).
  it.each([
    ["before the deletion's reply", false],
    ["after the deletion's reply", true],
  ])("a list asked for before a delete does not bring the message back when it lands %s; undo still does", async (_, late) => {
    const messages = [summary(1, { accountId: "a1" }), summary(2, { accountId: "a1" })];
    const el = await showing(messages);
    vi.useFakeTimers();
    const tick = () => act(() => vi.advanceTimersByTimeAsync(0));
    // the message opened was marked read, and the server's report of that starts a reload
    shell.emit("mail-event", { type: "folderChanged", accountId: "a1", folder: "INBOX" });
    await tick();
    const held = shell.next("mail_list");
    click(rows(el)[0]);
    click(readerToolbar(el).querySelector('[aria-label="Delete"]'));
    expect(subjects(el)).toEqual(["Betreff 1"]);
    const bulk = shell.next("mail_bulk");
    if (late) bulk.resolve({ ok: true, data: { opId: "op-5", delayMs: 5000 } });
    held.resolve({ ok: true, data: page(messages) });
    if (!late) bulk.resolve({ ok: true, data: { opId: "op-5", delayMs: 5000 } });
    await tick();
    expect(subjects(el)).toEqual(["Betreff 1"]);
    expect(total(el)).toBe("1 message");
    // loaded again once the core holds the deletion back: its reply leaves the message out
    const reload = shell.next("mail_list");
    expect(reload.args.opts).toBeUndefined();
    reload.resolve({ ok: true, data: page([messages[0]], { total: 1 }) });
    await tick();
    expect(subjects(el)).toEqual(["Betreff 1"]);

    // a list asked for while the deletion is held back lands after the undo
    shell.emit("mail-event", { type: "folderChanged", accountId: "a1", folder: "INBOX" });
    await tick();
    const before = shell.next("mail_list");
    click(buttonByText(document.body, "Undo"));
    nextUndo().resolve({ ok: true, data: {} });
    await tick();
    expect(subjects(el)).toEqual(["Betreff 2", "Betreff 1"]);
    before.resolve({ ok: true, data: page([messages[0]], { total: 1 }) });
    await tick();
    expect(subjects(el)).toEqual(["Betreff 2", "Betreff 1"]);
    shell.next("mail_list").resolve({ ok: true, data: page(messages) });
    await tick();
    expect(subjects(el)).toEqual(["Betreff 2", "Betreff 1"]);
    expect(total(el)).toBe("2 messages");
  });

  it("undo puts the messages back where they were, so the conversations come back as they were", async () => {
    // Two "Plan" messages without prefix join only through the reply that was listed first: the grouping rests
    // on the list's order.
    const messages = [
      summary(3, { accountId: "a1", subject: "Re: Plan", from: { name: "Mia", address: "mia@x.de" }, date: "2026-01-03T08:00:00Z" }),
      summary(4, { accountId: "a1", subject: "Other", date: "2026-01-02T12:00:00Z" }),
      summary(2, { accountId: "a1", subject: "Plan", from: { name: "Paul", address: "paul@x.de" }, date: "2026-01-02T08:00:00Z" }),
      summary(1, { accountId: "a1", subject: "Plan", from: { name: "Hannah", address: "hannah@x.de" }, date: "2026-01-01T08:00:00Z" }),
    ];
    const shape = (list: MessageSummary[]) => buildThreads(list).map((c) => c.messages.map((m) => m.uid));
    expect(shape(messages)).toEqual([[1, 2, 3], [4]]);
    const el = await showing(messages);
    const before = rows(el).map((r) => r.textContent);
    click(rows(el)[0], { ctrlKey: true });
    click(rows(el)[1], { ctrlKey: true });
    click(listToolbar(el).querySelector('[aria-label="Delete"]'));
    expect(rows(el)).toHaveLength(0);
    shell.next("mail_bulk").resolve({ ok: true, data: { opId: "op-9", delayMs: 5000 } });
    await flush();
    click(buttonByText(document.body, "Undo"));
    nextUndo().resolve({ ok: true, data: {} });
    await flush();
    expect(rows(el).map((r) => r.textContent)).toEqual(before);
  });

  it("the notice lasts exactly the delay; the undone notice two seconds; a failed undo changes nothing", async () => {
    const el = await showing([summary(1, { accountId: "a1" }), summary(2, { accountId: "a1" })]);
    click(rows(el)[0]);
    click(readerToolbar(el).querySelector('[aria-label="Delete"]'));
    vi.useFakeTimers();
    shell.next("mail_bulk").resolve({ ok: true, data: { opId: "op-2", delayMs: 5000 } });
    await act(() => vi.advanceTimersByTimeAsync(4999));
    expect(toasts(el)).toEqual(["DeletedUndo"]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(toasts(el)).toEqual([]);

    click(readerToolbar(el).querySelector('[aria-label="Delete"]'));
    shell.next("mail_bulk").resolve({ ok: true, data: { opId: "op-3", delayMs: 5000 } });
    await act(() => vi.advanceTimersByTimeAsync(4900));
    click(buttonByText(document.body, "Undo"));
    nextUndo().resolve({ ok: true, data: {} });
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(toasts(el)).toEqual(["Undone"]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(toasts(el)).toEqual([]);
    expect(subjects(el)).toEqual(["Betreff 1"]); // the first one went for good

    click(rows(el)[0]);
    click(readerToolbar(el).querySelector('[aria-label="Delete"]'));
    shell.next("mail_bulk").resolve({ ok: true, data: { opId: "op-4", delayMs: 5000 } });
    await act(() => vi.advanceTimersByTimeAsync(0));
    click(buttonByText(document.body, "Undo"));
    nextUndo().resolve({ ok: false, error: "unknown" });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(rows(el)).toHaveLength(0);
    expect(toasts(el)).toEqual([]);
  });

  it("a refused request shows its error and reloads silently; a failed queued action does the same when it reports back", async () => {
    const el = await showing([summary(1, { accountId: "a1" }), summary(2, { accountId: "a1" })]);
    click(rows(el)[0]);
    click(readerToolbar(el).querySelector('[aria-label="Mark as spam"]'));
    expect(rows(el)).toHaveLength(1);
    shell.next("mail_bulk").resolve({ ok: false, error: "noFolder" });
    await flush();
    // The folder it lacked, and the account it lacked it in.
    expect(toasts(el)).toEqual(["The folder “Spam” is missing in the mailbox a1@quenlor.com."]);
    const reload = shell.next("mail_list");
    expect(reload.args.opts).toBeUndefined();
    reload.resolve({ ok: true, data: page([summary(1, { accountId: "a1" }), summary(2, { accountId: "a1" })]) });
    await flush();
    expect(rows(el)).toHaveLength(2);

    shell.emit("mail-event", { type: "opDone", opId: "op-9", kind: "bulk", ok: false, error: "unreachable" });
    await flush();
    expect(toasts(el).at(-1)).toBe("Server unreachable. Check your internet connection.");
    expect(shell.pending("mail_list")).toHaveLength(1);
  });

  it("focus moves to the next conversation, or the one before at the end, or to nothing", async () => {
    const el = await showing([1, 2, 3].map((n) => summary(n, { accountId: "a1" })));
    const focusedSubject = () => el.querySelector('[data-current="true"]')?.textContent?.match(/Betreff \d/)?.[0];
    click(rows(el)[2]); // the oldest, last of the list
    click(readerToolbar(el).querySelector('[aria-label="Delete"]'));
    expect(focusedSubject()).toBe("Betreff 2");
    click(rows(el)[0]);
    click(readerToolbar(el).querySelector('[aria-label="Delete"]'));
    expect(focusedSubject()).toBe("Betreff 2");
    click(readerToolbar(el).querySelector('[aria-label="Delete"]'));
    expect(rows(el)).toHaveLength(0);
    // nothing is left to choose: the reader no longer asks for a choice
    expect(el.textContent).toContain("No messages");
    expect(el.textContent).not.toContain("Select a message");
  });

  it("a move from the reader in all inboxes names a folder of another account by its path", async () => {
    folderLists.a1 = [folder("INBOX", { specialUse: "inbox" }), folder("Projekte/2026")];
    folderLists.a2 = [folder("INBOX", { specialUse: "inbox" }), folder("Kunden/2026")];
    const el = await showing([summary(1, { accountId: "a1" }), summary(2, { accountId: "a2" })], ["a1", "a2"], true);
    click(rows(el).find((r) => r.textContent?.includes("Betreff 2")));
    const select = readerToolbar(el).querySelector("select")!;
    expect([...select.options].map((o) => o.value)).toContain("Kunden/2026");
    act(() => {
      select.value = "Kunden/2026";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    const bulk = shell.next("mail_bulk");
    expect(bulk.args).toEqual({ messages: [{ accountId: "a2", folder: "INBOX", uid: 2 }], action: { kind: "move", target: "Kunden/2026" } });
    bulk.resolve({ ok: true, data: { opId: "op-5", delayMs: 5000 } });
    await flush();
    expect(toasts(el)).toEqual(["Moved to “Kunden/2026”Undo"]);
  });
  it("in all inboxes offers Archive only for messages of accounts with an archive folder; one that failed for want of it names folder and account", async () => {
    folderLists.a1 = [folder("INBOX", { specialUse: "inbox" }), folder("Archiv", { specialUse: "archive" })];
    folderLists.a2 = [folder("INBOX", { specialUse: "inbox" })];
    const el = await showing([summary(1, { accountId: "a1" }), summary(2, { accountId: "a2" })], ["a1", "a2"], true);
    const row = (n: number) => rows(el).find((r) => r.textContent?.includes(`Betreff ${n}`));
    const archiveIn = (bar: HTMLElement) => bar.querySelector('[aria-label="Archive"]');
    const key = (k: string) =>
      act(() => {
        (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
      });
    // a2 has no archive folder: neither its reader, nor the list's selection, nor E archives its message
    click(row(2));
    expect(archiveIn(readerToolbar(el))).toBeNull();
    key("e");
    click(row(2), { ctrlKey: true });
    click(row(1), { ctrlKey: true });
    expect(archiveIn(listToolbar(el))).toBeNull();
    expect(shell.pending("mail_bulk")).toHaveLength(0);
    expect(toasts(el)).toEqual([]);
    click(row(2), { ctrlKey: true });
    click(archiveIn(listToolbar(el)));
    shell.next("mail_bulk").resolve({ ok: true, data: { opId: "op-7", delayMs: 5000 } });
    await flush();
    // The core could not move it after all (the folder went meanwhile).
    shell.emit("mail-event", { type: "opDone", opId: "op-7", kind: "bulk", ok: false, error: "noFolder", detail: "Archive" });
    await flush();
    expect(toasts(el).at(-1)).toBe("The folder “Archive” is missing in the mailbox a1@quenlor.com.");
  });
});

describe("read and flag", () => {
  it("flagging a conversation flags only its newest message; unflagging clears all three", async () => {
    const el = await showing(fiveAndOne().slice(0, 3));
    const star = () => rows(el)[0].querySelector<HTMLElement>('[aria-pressed]:not([aria-label="Select"])')!;
    click(star());
    expect(star().getAttribute("aria-pressed")).toBe("true");
    const flag = shell.next("mail_bulk");
    expect(flag.args.action).toEqual({ kind: "flagged", value: true });
    expect(refsOf(flag.args)).toEqual([3]);
    flag.resolve({ ok: true, data: { opId: "", delayMs: 0 } });
    await flush();
    expect(toasts(el)).toEqual([]);
    click(star());
    const unflag = shell.next("mail_bulk");
    expect(unflag.args.action).toEqual({ kind: "flagged", value: false });
    expect(refsOf(unflag.args)).toEqual([1, 2, 3]);
    expect(star().getAttribute("aria-pressed")).toBe("false");
    unflag.resolve({ ok: false, error: "timeout" });
    await flush();
    expect(toasts(el)).toEqual(["Timed out – the server is not responding."]);
    expect(shell.pending("mail_list")).toHaveLength(1); // the silent reload restores the server's state
  });

  it("marking a selection across accounts read sends one request, then reloads each account's folders, also on failure", async () => {
    const el = await showing(
      [summary(1, { accountId: "a1", seen: false }), summary(2, { accountId: "a2", seen: false }), summary(3, { accountId: "a1" })],
      ["a1", "a2"],
      true,
    );
    click(rows(el)[0], { ctrlKey: true });
    click(rows(el)[1], { ctrlKey: true });
    const before = shell.calls.filter((c) => c.command === "mail_folders").length;
    click(listToolbar(el).querySelector('[aria-label="Mark as read"]'));
    expect(rows(el)[1].querySelector(".font-bold")).toBeNull(); // read at once
    expect(rows(el)[2].querySelector(".font-bold")).not.toBeNull(); // not selected
    const bulk = shell.next("mail_bulk");
    expect(bulk.args).toEqual({
      messages: [
        { accountId: "a1", folder: "INBOX", uid: 3 },
        { accountId: "a2", folder: "INBOX", uid: 2 },
      ],
      action: { kind: "seen", value: true },
    });
    expect(shell.calls.filter((c) => c.command === "mail_folders").length).toBe(before);
    bulk.resolve({ ok: false, error: "unreachable" });
    await flush();
    const reloaded = shell.calls.filter((c) => c.command === "mail_folders").slice(before).map((c) => c.args.accountId);
    expect([...new Set(reloaded)]).toEqual(["a1", "a2"]);
    expect(toasts(el)).toHaveLength(1);
  });
});

describe("attachments and printing", () => {
  const detail = (s: MessageSummary): MessageDetail =>
    ({ ...s, bcc: [], replyTo: [], text: "Hallo", hasRemoteContent: false, attachments: [{ index: 2, filename: "a.pdf", contentType: "application/pdf", size: 10 }] }) as MessageDetail;

  it("a failed attachment shows its error; printing fetches the message", async () => {
    const m = summary(1, { accountId: "a1", hasAttachments: true });
    const el = await showing([m]);
    click(rows(el)[0]);
    shell.next("mail_get").resolve({ ok: true, data: detail(m) });
    await flush();
    click(el.querySelector('[aria-label="Save: a.pdf"]'));
    const save = shell.next("mail_save_attachment");
    expect(save.args).toEqual({ message: { accountId: "a1", folder: "INBOX", uid: 1 }, index: 2 });
    save.resolve({ ok: false, error: "storage", detail: "No space left on device (os error 28)" });
    click(el.querySelector('[aria-label="Open: a.pdf"]'));
    shell.next("mail_open_attachment").resolve({ ok: true, data: true });
    await flush();
    expect(toasts(el)).toEqual(["The file could not be written. (No space left on device (os error 28))"]);

    click(readerToolbar(el).querySelector('[aria-label="Print"]'));
    const get = shell.next("mail_get");
    expect(get.args).toEqual({ message: { accountId: "a1", folder: "INBOX", uid: 1 } });
    get.resolve({ ok: false, error: "unreachable" });
    await flush();
    expect(toasts(el)).toHaveLength(1); // a failed print shows nothing
  });
});

describe("opening a conversation", () => {
  function harness(folderKind: "drafts" | undefined, onOpenDraft?: (d: unknown) => void) {
    const shown: string[] = [];
    const notices: Notices = {
      showNotice: (n) => (shown.push(n.text), "id"),
      putNotice: () => undefined,
      updateNotice: () => undefined,
      dismissNotice: () => undefined,
    };
    const focus = vi.fn();
    const actions = messageActions({
      t: TEXTS_EN,
      threads: [],
      selection: new Set(["x"]),
      focusedThread: undefined,
      folderKind,
      folders: [],
      setList: () => undefined,
      setSelection: vi.fn(),
      setFocusedKey: focus,
      loadMessages: async () => undefined,
      abandonLoads: () => false,
      loadFolders: () => undefined,
      notices,
      queuedOps: { current: new Map<string, QueuedOp>() },
      onOpenDraft,
    });
    return { actions, shown, focus };
  }

  it("opens the server's draft in the composer for a draft flag or the Drafts folder, else focuses the newest message", async () => {
    const [plain] = singleThreads([summary(4, { accountId: "a1" })]);
    const [withDraft] = buildThreads([
      summary(1, { accountId: "a1", subject: "X", draft: false }),
      summary(2, { accountId: "a1", subject: "Re: X", draft: true }),
      summary(3, { accountId: "a1", subject: "Re: X" }),
    ]);
    const opened = vi.fn();
    const h = harness(undefined, opened);
    const first = h.actions.openThread(withDraft);
    const call = shell.next("drafts_open");
    expect(call.args).toEqual({ message: { accountId: "a1", folder: "INBOX", uid: 2 } });
    call.resolve({ ok: true, data: { id: "d1", accountId: "a1", to: [], cc: [], bcc: [], subject: "Re: X", text: "hi", attachments: [], updatedAt: 1 } });
    await first;
    expect(opened).toHaveBeenCalledWith(expect.objectContaining({ id: "d1", subject: "Re: X" }));
    expect(h.focus).toHaveBeenLastCalledWith(undefined);

    await h.actions.openThread(plain);
    expect(h.focus).toHaveBeenLastCalledWith(messageKey(plain.latest));

    const d = harness("drafts", opened);
    const second = d.actions.openThread(plain);
    expect(shell.next("drafts_open").args.message).toEqual({ accountId: "a1", folder: "INBOX", uid: 4 });
    shell.next("drafts_open").resolve({ ok: false, error: "noFolder" });
    await second;
    expect(d.shown).toEqual(["The matching folder is missing in the mailbox."]);
  });
});

describe("next focus", () => {
  it.each([
    ["after the last target", [0, 1], 2],
    ["before it at the end", [3], 2],
    ["skipping targets before it", [2, 3], 1],
    ["none when all go", [0, 1, 2, 3], undefined],
  ])("%s", (_, gone, expected) => {
    const threads = singleThreads([1, 2, 3, 4].map((n) => summary(n)));
    const next = nextFocus(threads, gone.map((i) => threads[i]));
    expect(next === undefined ? undefined : threads.indexOf(next)).toBe(expected);
  });
});
