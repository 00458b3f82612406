import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { AUTOSAVE_INTERVAL_MS } from "../src/compose/Composer";
import { DEFAULT_SETTINGS, signatureBlock } from "../src/lib/mailtext";
import type { Account, Draft, Folder, MessageDetail } from "../src/lib/model";
import { LAST_ACCOUNT_KEY } from "../src/lib/storage";
import { NOTICE_DURATION_MS } from "../src/shared/notices";
import { summary } from "./fixtures";
import { account, buttonByText, byLabel, click, flush, folder, mount, page, type, type Mounted } from "./screen-helpers";
import { shell } from "./shell-double";

let ui: Mounted | undefined;
let folderLists: Record<string, Folder[]>;
beforeEach(() => {
  localStorage.clear();
  folderLists = {};
  shell.answer("settings_get", () => DEFAULT_SETTINGS);
  shell.answer("mail_folders", (args) => ({ ok: true, data: folderLists[args.accountId as string] ?? [] }));
  shell.answer("set_unread", () => null);
  shell.answer("mail_list", () => ({ ok: true, data: page([]) }));
});
afterEach(() => {
  vi.useRealTimers();
  ui?.unmount();
});

const a1 = account("a1", { signature: "Eins" });
const a2 = account("a2", { signature: "Zwei" });

async function start(accounts: Account[] = [a1, a2], pending: Draft[] = []) {
  ui = mount(<App />);
  shell.next("accounts_list").resolve({ ok: true, data: accounts });
  await flush();
  shell.next("drafts_pending").resolve(pending);
  await flush();
  return ui.el;
}

const composer = (el: HTMLElement) => el.querySelector<HTMLDialogElement>('dialog[aria-label="New message"]');
const editorOf = (el: HTMLElement) => composer(el)!.querySelector<HTMLElement>('[role="textbox"]')!;
// what a notice shows (the hints for assistive technology left out)
const toasts = (el: HTMLElement) =>
  [...el.querySelectorAll('[data-ui="toasts"] [role="status"]')].map((n) => {
    const shown = n.cloneNode(true) as Element;
    for (const hidden of shown.querySelectorAll(".sr-only")) hidden.remove();
    return shown.textContent;
  });
const toastButton = (el: HTMLElement, label: string) => buttonByText(el.querySelector('[data-ui="toasts"]')!, label);
const chips = (el: HTMLElement, id: string) =>
  [...el.querySelector(`#${id}`)!.parentElement!.querySelectorAll("[title]")].map((c) => c.getAttribute("title"));
const folderCalls = () => shell.calls.filter((c) => c.command === "mail_folders" && !c.args.cachedOnly).map((c) => c.args.accountId);
// moves the faked clock on and lets the interface react, inside act()
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await vi.advanceTimersByTimeAsync(0);
  });

function closeUnchanged(el: HTMLElement) {
  click(byLabel(composer(el)!, "Close (save as draft)"));
}

async function composeTo(el: HTMLElement, address: string) {
  click(buttonByText(el, "Compose"));
  await flush();
  type(composer(el)!.querySelector<HTMLInputElement>("#c-to")!, `${address},`);
}

describe("new messages", () => {
  it("the compose button writes from the selected account, in all inboxes from the first, with its signature", async () => {
    localStorage.setItem(LAST_ACCOUNT_KEY, JSON.stringify("a2"));
    const el = await start();
    click(buttonByText(el, "Compose"));
    await flush();
    expect((composer(el)!.querySelector("#c-from") as HTMLSelectElement).value).toBe("a2|a2@quenlor.com");
    expect(editorOf(el).innerHTML).toBe(`<div><br></div><br>${signatureBlock("Zwei")}`);
    closeUnchanged(el);
    click(buttonByText(el, "All inboxes"));
    await flush();
    shell.emit("mail-event", { type: "command", command: "compose" });
    await flush();
    expect((composer(el)!.querySelector("#c-from") as HTMLSelectElement).value).toBe("a1|a1@quenlor.com");
  });

  it("the key C composes; while the composer is open the screen's keys do nothing", async () => {
    const el = await start([a1]);
    const press = (key: string) =>
      act(() => {
        document.body.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      });
    press("c");
    await flush();
    expect(composer(el)).not.toBeNull();
    press("?");
    await flush();
    expect(el.querySelector('dialog[aria-label="Keyboard shortcuts"]')).toBeNull();
    closeUnchanged(el);
    await flush();
    press("?");
    await flush();
    expect(el.querySelector('dialog[aria-label="Keyboard shortcuts"]')).not.toBeNull();
  });

  it("a draft from the server: closed unchanged only its local copy goes; discarded both go and the drafts reload", async () => {
    folderLists.a1 = [folder("INBOX", { specialUse: "inbox" }), folder("Drafts", { specialUse: "drafts" })];
    const row = summary(4, { accountId: "a1", folder: "Drafts", draft: true, subject: "Saved" });
    shell.answer("mail_list", (args) => ({ ok: true, data: page(args.folder === "Drafts" ? [row] : []) }));
    const el = await start([a1]);
    click(buttonByText(el, "Drafts"));
    await flush();
    const serverRef = { accountId: "a1", folder: "Drafts", uid: 4 };
    const openDraft = async () => {
      click(el.querySelector('[data-ui="row"]'));
      await flush();
      shell.next("drafts_open").resolve({ ok: true, data: { ...newDraftLike("srv"), serverRef } });
      await flush();
      expect(composer(el)!.querySelector("h2")!.textContent).toBe("Saved");
    };
    await openDraft();
    closeUnchanged(el);
    await flush();
    expect(composer(el)).toBeNull();
    const local = shell.next("drafts_discard");
    expect(local.args.draft).toMatchObject({ id: "srv" });
    expect(local.args.draft).not.toHaveProperty("serverRef");
    local.resolve({ ok: true, data: true });
    await flush();
    expect(toasts(el)).toEqual([]);

    await openDraft();
    const lists = shell.calls.filter((c) => c.command === "mail_list").length;
    const folders = folderCalls().length;
    click(byLabel(composer(el)!, "Discard draft"));
    await flush();
    const both = shell.next("drafts_discard");
    expect((both.args.draft as Draft).serverRef).toEqual(serverRef);
    both.resolve({ ok: true, data: true });
    await flush();
    expect(toasts(el)).toEqual(["Draft discarded"]);
    expect(shell.calls.filter((c) => c.command === "mail_list").length).toBe(lists + 1);
    expect(folderCalls().length).toBe(folders + 1);
  });

  it("closing with changes saves on the server: a notice on success, the error's text on failure", async () => {
    const el = await start([a1]);
    await composeTo(el, "anna@x.de");
    closeUnchanged(el);
    await flush();
    const save = shell.next("drafts_save_server");
    const sent = save.args.draft as Draft;
    expect(sent.to).toEqual(["anna@x.de"]);
    expect(sent.text).toContain("Eins");
    save.resolve({ ok: true, data: sent });
    await flush();
    expect(toasts(el)).toContain("Draft saved");
    await composeTo(el, "bo@x.de");
    closeUnchanged(el);
    await flush();
    shell.next("drafts_save_server").resolve({ ok: false, error: "noFolder" });
    await flush();
    expect(toasts(el)).toContain("The matching folder is missing in the mailbox.");
    expect(composer(el)).toBeNull();
  });
});

/** A draft to put into the composer through the restore notice. */
function newDraftLike(id: string): Draft {
  return { id, accountId: "a1", from: "a1@quenlor.com", to: [], cc: [], bcc: [], subject: "Saved", html: "<div>kept</div>", attachments: [], updatedAt: 5 };
}

describe("sending", () => {
  it("Ctrl+Z outside text fields undoes a queued send; a failed send's draft that cannot reach Drafts stays here", async () => {
    const el = await start([a1]);
    const ctrlZ = () =>
      act(() => {
        document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "z", ctrlKey: true, bubbles: true, cancelable: true }));
      });
    await composeTo(el, "anna@x.de");
    click(buttonByText(composer(el)!, "Send"));
    await flush();
    shell.next("mail_send").resolve({ ok: true, data: { opId: "op7", delayMs: 5000 } });
    await flush();
    expect(toastButton(el, "Undo")!.getAttribute("aria-keyshortcuts")).toBe("Control+Z");
    ctrlZ();
    await flush();
    expect(shell.next("mail_undo").args).toEqual({ opId: "op7" });
    expect(toasts(el)).toEqual([]);
    ctrlZ(); // nothing left to undo: no second call
    expect(shell.pending("mail_undo")).toHaveLength(1);

    // a failure whose draft cannot be stored in Drafts either: it stays on this device, the notice closes with ×
    shell.calls.at(-1)!.resolve({ ok: false, error: "unknown" });
    await composeTo(el, "bo@x.de");
    click(buttonByText(composer(el)!, "Send"));
    await flush();
    shell.next("mail_send").resolve({ ok: true, data: { opId: "op8", delayMs: 5000 } });
    await flush();
    act(() => shell.emit("mail-event", { type: "opDone", opId: "op8", kind: "send", ok: false, error: "unreachable" }));
    await flush();
    shell.next("drafts_save_server").resolve({ ok: false, error: "unreachable" });
    await flush();
    expect(toasts(el).at(-1)).toBe(
      "Sending failed: Server unreachable. Check your internet connection.Server mail.quenlor.com:465\nThe draft is kept on this device.Try again",
    );
    click(byLabel(el.querySelector('[data-ui="toasts"]')!, "Close"));
    expect(toasts(el)).toEqual([]);
  });

  it("queues with an undo notice that turns into 'Sending …', then reports the result and reloads", async () => {
    folderLists.a1 = [folder("INBOX", { specialUse: "inbox" }), folder("Sent", { specialUse: "sent" })];
    const el = await start([a1, a2]);
    click(buttonByText(el, "Sent"));
    await flush();
    await composeTo(el, "anna@x.de");
    input(editorOf(el), '<div>Hi<img src="x" onerror="alert(1)"></div>');
    click(buttonByText(composer(el)!, "Send"));
    await flush();
    expect(composer(el)).toBeNull();
    const send = shell.next("mail_send");
    const draft = send.args.draft as Draft;
    expect(draft.to).toEqual(["anna@x.de"]);
    expect(draft.html).not.toContain("onerror");
    expect(draft.text).toMatch(/^Hi\n/);
    vi.useFakeTimers();
    send.resolve({ ok: true, data: { opId: "op1", delayMs: 3000 } });
    await act(() => vi.advanceTimersByTimeAsync(0));
    // the seconds count down; assistive technology is told the real delay once, and that Ctrl+Z would undo
    expect(toasts(el)).toEqual(["Sending in 3 secondsUndo"]);
    expect(el.querySelector('[data-ui="toasts"] .sr-only')!.textContent).toBe("Sending in 3 seconds");
    await act(() => vi.advanceTimersByTimeAsync(1500));
    expect(toasts(el)).toEqual(["Sending in 2 secondsUndo"]);
    await act(() => vi.advanceTimersByTimeAsync(1499));
    expect(toasts(el)).toEqual(["Sending in 1 secondUndo"]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    vi.useRealTimers();
    expect(toasts(el)).toEqual(["Sending …"]);
    expect(toastButton(el, "Undo")).toBeUndefined();
    const lists = shell.calls.filter((c) => c.command === "mail_list").length;
    const folders = folderCalls().length;
    act(() => shell.emit("mail-event", { type: "opDone", opId: "op1", kind: "send", ok: true }));
    await flush();
    expect(toasts(el)).toEqual(["Message sent"]);
    expect(folderCalls().length).toBe(folders + 2);
    expect(shell.calls.filter((c) => c.command === "mail_list").length).toBe(lists + 1);
  });

  it("undo reopens the returned draft, which exists nowhere else: closing it at once saves it", async () => {
    const el = await start([a1]);
    await composeTo(el, "anna@x.de");
    click(buttonByText(composer(el)!, "Send"));
    await flush();
    const sent = shell.next("mail_send").args.draft as Draft;
    shell.calls.at(-1)!.resolve({ ok: true, data: { opId: "op2", delayMs: 5000 } });
    await flush();
    click(toastButton(el, "Undo"));
    await flush();
    expect(toasts(el)).toEqual([]);
    const undo = shell.next("mail_undo");
    expect(undo.args).toEqual({ opId: "op2" });
    undo.resolve({ ok: true, data: { draft: { ...sent, subject: "Returned" } } });
    await flush();
    expect(composer(el)!.querySelector("h2")!.textContent).toBe("Returned");
    expect(chips(el, "c-to")).toEqual(["anna@x.de"]);
    closeUnchanged(el);
    await flush();
    expect((shell.next("drafts_save_server").args.draft as Draft).id).toBe(sent.id);
    expect(shell.pending("drafts_discard")).toEqual([]);
    // the op was forgotten: its late opDone offers no retry
    act(() => shell.emit("mail-event", { type: "opDone", opId: "op2", kind: "send", ok: false }));
    await flush();
    expect(toasts(el)).toEqual(["Sending failed: Unknown error."]);
  });

  it("a refused send shows the error and reopens the same draft; a failed queued send offers to try again", async () => {
    const el = await start([a1]);
    await composeTo(el, "anna@x.de");
    click(buttonByText(composer(el)!, "Send"));
    await flush();
    const first = shell.next("mail_send");
    first.resolve({ ok: false, error: "smtpAuth" });
    await flush();
    expect(toasts(el)).toEqual(["Sign-in to the outgoing server (SMTP) failed."]);
    expect(chips(el, "c-to")).toEqual(["anna@x.de"]);
    click(buttonByText(composer(el)!, "Send"));
    await flush();
    shell.next("mail_send").resolve({ ok: true, data: { opId: "op3", delayMs: 5000 } });
    await flush();
    const reply = "550 5.1.1 <anna@x.de>: Recipient address rejected";
    act(() =>
      shell.emit("mail-event", { type: "opDone", opId: "op3", kind: "send", ok: false, error: "smtpRejected", detail: reply }),
    );
    await flush();
    // the notice names the server and its answer
    const failed = `Sending failed: The server rejected the message. Check the recipients.Server mail.quenlor.com:465: ${reply}`;
    expect(toasts(el).at(-1)).toBe(`${failed}Try again`);
    expect(toasts(el).some((x) => x?.startsWith("Sending in"))).toBe(false);
    // the draft is stored in Drafts, where it is listed, and the notice says so
    const save = shell.next("drafts_save_server");
    const stored = { ...(save.args.draft as Draft), serverRef: { accountId: "a1", folder: "Drafts", uid: 9 } };
    save.resolve({ ok: true, data: stored });
    await flush();
    expect(toasts(el).at(-1)).toBe(`${failed}\nThe draft is in “Drafts”.Try again`);
    click(toastButton(el, "Try again"));
    await flush();
    expect(chips(el, "c-to")).toEqual(["anna@x.de"]);
    // sent again, the stored copy is named, so the core removes it from Drafts afterwards
    click(buttonByText(composer(el)!, "Send"));
    await flush();
    expect((shell.calls.filter((c) => c.command === "mail_send")[2].args.draft as Draft).serverRef).toEqual(stored.serverRef);
    expect((first.args.draft as Draft).id).toBe(((shell.calls.filter((c) => c.command === "mail_send")[1].args.draft) as Draft).id);
  });
});

describe("a draft that exists nowhere else", () => {
  it("reopened after a refused send or through 'Try again', closed unchanged, is saved and never dropped", async () => {
    const el = await start([a1]);
    await composeTo(el, "anna@x.de");
    click(buttonByText(composer(el)!, "Send"));
    await flush();
    const refused = shell.next("mail_send");
    vi.useFakeTimers();
    refused.resolve({ ok: false, error: "unreachable" });
    await advance(0);
    const id = (refused.args.draft as Draft).id;
    // While it is open the autosave keeps a local copy, although nothing was typed.
    await advance(AUTOSAVE_INTERVAL_MS);
    vi.useRealTimers();
    expect((shell.next("drafts_save_local").args.draft as Draft).id).toBe(id);
    closeUnchanged(el);
    await flush();
    const saved = shell.next("drafts_save_server");
    expect((saved.args.draft as Draft).id).toBe(id);
    expect(shell.pending("drafts_discard")).toEqual([]);
    saved.resolve({ ok: false, error: "unreachable" });
    await flush();
    expect(toasts(el)).toContain("Server unreachable. Check your internet connection.");

    await composeTo(el, "bo@x.de");
    click(buttonByText(composer(el)!, "Send"));
    await flush();
    shell.next("mail_send").resolve({ ok: true, data: { opId: "op7", delayMs: 5000 } });
    await flush();
    act(() => shell.emit("mail-event", { type: "opDone", opId: "op7", kind: "send", ok: false, error: "timeout" }));
    await flush();
    click(toastButton(el, "Try again"));
    await flush();
    closeUnchanged(el);
    await flush();
    expect((shell.next("drafts_save_server").args.draft as Draft).to).toEqual(["bo@x.de"]);
    expect(shell.pending("drafts_discard")).toEqual([]);
  });
});

describe("replies and forwards from the reader", () => {
  it("reply-all and forward build their drafts from the loaded message", async () => {
    const m = summary(7, { accountId: "a1", subject: "Plan", from: { name: "Anna", address: "anna@x.de" } });
    shell.answer("mail_list", () => ({ ok: true, data: page([m]) }));
    const el = await start([a1]);
    await flush();
    click(el.querySelector('[data-ui="row"]'));
    await flush();
    const detail: MessageDetail = {
      ...m,
      to: [{ address: "a1@quenlor.com" }, { address: "bo@y.de" }],
      cc: [{ address: "cy@z.de" }],
      bcc: [],
      replyTo: [],
      messageId: "<p@x.de>",
      text: "Original",
      hasRemoteContent: false,
      attachments: [{ index: 1, filename: "plan.pdf", contentType: "application/pdf", size: 10 }],
    };
    shell.next("mail_get").resolve({ ok: true, data: detail });
    await flush();
    click(byLabel(el, "Reply all"));
    await flush();
    expect(chips(el, "c-to")).toEqual(["Anna <anna@x.de>", "bo@y.de"]);
    expect(chips(el, "c-cc")).toEqual(["cy@z.de"]);
    expect((composer(el)!.querySelector("#c-subject") as HTMLInputElement).value).toBe("Re: Plan");
    expect(editorOf(el).querySelector("blockquote")!.textContent).toBe("Original");
    expect(document.activeElement).toBe(editorOf(el));
    // the reader's forward replaces the open reply without closing it
    click(byLabel(el, "Forward"));
    await flush();
    expect(shell.pending("drafts_discard")).toHaveLength(0);
    expect((composer(el)!.querySelector("#c-subject") as HTMLInputElement).value).toBe("Fwd: Plan");
    expect(composer(el)!.textContent).toContain("plan.pdf");
  });
});

describe("mailto links and unsaved drafts", () => {
  it("opens the last queued link for the selected account, replacing an open composer", async () => {
    const el = await start();
    shell.emit("mailto", null);
    await flush();
    shell.next("take_mailto").resolve(["mailto:old@x.de", "mailto:anna@x.de,bo@y.de?subject=Hallo%20du&cc=cy@z.de"]);
    await flush();
    expect(chips(el, "c-to")).toEqual(["anna@x.de", "bo@y.de"]);
    expect(chips(el, "c-cc")).toEqual(["cy@z.de"]);
    expect((composer(el)!.querySelector("#c-subject") as HTMLInputElement).value).toBe("Hallo du");
    shell.emit("mailto", null);
    await flush();
    shell.next("take_mailto").resolve(["mailto:%zz"]);
    await flush();
    expect(chips(el, "c-to")).toEqual([]);
    expect(editorOf(el).innerHTML).toBe(`<div><br></div><br>${signatureBlock("Eins")}`);
    expect(shell.pending("drafts_discard")).toHaveLength(0);
  });

  it("offers the most recent unsaved draft once, until the user restores it; dropped files go nowhere without a composer", async () => {
    const d1 = { ...newDraftLike("p1"), to: ["anna@x.de"], subject: "Unsaved" };
    ui = mount(<App />);
    const el = ui.el;
    shell.next("accounts_list").resolve({ ok: true, data: [a1] });
    await flush();
    vi.useFakeTimers();
    shell.next("drafts_pending").resolve([d1, newDraftLike("p2")]);
    await advance(0);
    expect(toasts(el)).toEqual(["Unsaved draft foundRestore"]);
    expect(shell.listenerCount("file-drop")).toBe(0);
    // the offer stays until it is used, after any notice's time is up
    await advance(NOTICE_DURATION_MS);
    vi.useRealTimers();
    expect(toasts(el)).toHaveLength(1);
    click(toastButton(el, "Restore"));
    await flush();
    expect(toasts(el)).toEqual([]);
    expect(composer(el)!.querySelector("h2")!.textContent).toBe("Unsaved");
    expect(editorOf(el).innerHTML).toBe("<div>kept</div>");
    expect(shell.listenerCount("file-drop")).toBe(1);
  });
});

function input(editor: HTMLElement, html: string) {
  act(() => {
    editor.innerHTML = html;
    editor.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
