import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../src/App";
import { askEarly, forgetEarly, takeEarlyStart } from "../src/lib/early";
import { DEFAULT_SETTINGS } from "../src/lib/mailtext";
import type { Folder } from "../src/lib/model";
import { showsStartScreen } from "../src/lib/startScreen";
import { LAST_ACCOUNT_KEY, WIDTHS_KEY } from "../src/lib/storage";
import { summary } from "./fixtures";
import { account, buttonByText, click, flush, folder, mount, page, type, type Mounted } from "./screen-helpers";
import { shell, type PendingCall } from "./shell-double";

let ui: Mounted | undefined;
let folderLists: Record<string, Folder[]>;
beforeEach(() => {
  localStorage.clear();
  folderLists = {};
  shell.answer("settings_get", () => DEFAULT_SETTINGS);
  shell.answer("mail_folders", (args) => ({ ok: true, data: folderLists[args.accountId as string] ?? [] }));
  shell.answer("set_unread", () => null);
});
const ownWidth = window.innerWidth;
afterEach(() => {
  ui?.unmount();
  forgetEarly();
  Object.defineProperty(window, "innerWidth", { value: ownWidth, configurable: true, writable: true });
});

async function start(ids: string[]) {
  ui = mount(<App />);
  shell.next("accounts_list").resolve({ ok: true, data: ids.map((id) => account(id)) });
  await flush();
  return ui.el;
}

/**
 * The application started the way the page starts it: the root drawn with the answers asked early, the cached
 * inbox among them holding one message with `subject` (none without). Returns the first drawing.
 */
async function startAsPage(ids: string[], subject?: string) {
  shell.answer("plugin:app|bundle_type", () => "");
  askEarly();
  shell.next("accounts_list").resolve({ ok: true, data: ids.map((id) => account(id)) });
  for (const c of shell.pending("mail_list")) {
    const accountId = c.args.accountId as string;
    c.resolve({ ok: true, data: page(subject === undefined ? [] : [summary(1, { accountId, subject })]) });
  }
  const answers = await takeEarlyStart();
  ui = mount(<App start={answers} />);
  return ui.el;
}

/** The application in a window of the given width. */
function startAtWidth(width: number, ids: string[]) {
  Object.defineProperty(window, "innerWidth", { value: width, configurable: true, writable: true });
  return start(ids);
}

function lists(accountId: string, folderPath: string, cachedOnly: boolean): PendingCall[] {
  return shell
    .pending("mail_list")
    .filter(
      (c) =>
        c.args.accountId === accountId &&
        c.args.folder === folderPath &&
        Boolean((c.args.opts as { cachedOnly?: boolean } | undefined)?.cachedOnly) === cachedOnly,
    );
}
const one = (accountId: string, folderPath: string, cachedOnly: boolean) => {
  const calls = lists(accountId, folderPath, cachedOnly);
  expect(calls).toHaveLength(1);
  return calls[0];
};
const rows = (el: HTMLElement) => [...el.querySelectorAll('[data-ui="row"]')].map((r) => r.textContent ?? "");
const busy = (el: HTMLElement) => el.querySelector("[aria-busy]")?.getAttribute("aria-busy");

describe("message loading", () => {
  it("draws the last account's cached inbox asked while the script started at once, then asks the server only; another account asks for its own", async () => {
    localStorage.setItem(LAST_ACCOUNT_KEY, JSON.stringify("a1"));
    folderLists.a1 = [folder("INBOX", { specialUse: "inbox" })];
    const el = await startAsPage(["a1"], "Early");
    expect(rows(el)).toEqual([expect.stringContaining("Early")]);
    expect(el.querySelector('[data-ui="main"] aside nav button')).not.toBeNull();
    expect(busy(el)).toBe("false");
    await flush();
    const cachedAsks = shell.calls.filter((c) => c.command === "mail_list" && (c.args.opts as { cachedOnly?: boolean } | undefined)?.cachedOnly);
    expect(cachedAsks).toHaveLength(1);
    expect(shell.calls.filter((c) => c.command === "mail_folders" && c.args.cachedOnly === true)).toHaveLength(1);
    one("a1", "INBOX", false).resolve({ ok: true, data: page([summary(2, { accountId: "a1", subject: "Fresh" })]) });
    await flush();
    expect(rows(el)).toEqual([expect.stringContaining("Fresh")]);
    ui!.unmount();
    ui = undefined;

    localStorage.setItem(LAST_ACCOUNT_KEY, JSON.stringify("gone"));
    await startAsPage(["a2"], "Gone");
    await flush();
    one("a2", "INBOX", true);
  });

  it("shows the cached page at once, then replaces it with the synchronised one", async () => {
    const el = await start(["a1"]);
    one("a1", "INBOX", true).resolve({ ok: true, data: page([summary(1, { accountId: "a1", subject: "Cached" })], { total: 7 }) });
    await flush();
    expect(rows(el).join()).toContain("Cached");
    expect(busy(el)).toBe("false");
    expect(el.textContent).toContain("7 messages");
    one("a1", "INBOX", false).resolve({ ok: true, data: page([summary(2, { accountId: "a1", subject: "Fresh" })]) });
    await flush();
    expect(rows(el)).toHaveLength(1);
    expect(rows(el)[0]).toContain("Fresh");
  });

  it("keeps the spinner without a cache and shows the failure only when nothing is shown", async () => {
    const el = await start(["a1"]);
    one("a1", "INBOX", true).resolve({ ok: true, data: page([]) });
    await flush();
    expect(busy(el)).toBe("true");
    one("a1", "INBOX", false).resolve({ ok: false, error: "unreachable" });
    await flush();
    expect(busy(el)).toBe("false");
    expect(el.textContent).toContain("Server unreachable. Check your internet connection.");
    expect(el.querySelector('[aria-label="Offline – showing saved messages"]')).not.toBeNull();
  });

  it("tells a connection the server closed apart, and shows the list once the core's retry announces it", async () => {
    const el = await start(["a1"]);
    one("a1", "INBOX", true).resolve({ ok: true, data: page([]) });
    await flush();
    one("a1", "INBOX", false).resolve({ ok: false, error: "unreachable", detail: "connection closed" });
    await flush();
    expect(el.textContent).toContain("The server closed the connection. Trying again shortly.");
    expect(el.textContent).not.toContain("Server unreachable");
    shell.emit("mail-event", { type: "folderChanged", accountId: "a1", folder: "INBOX" });
    await flush();
    one("a1", "INBOX", false).resolve({ ok: true, data: page([summary(3, { accountId: "a1", subject: "Back" })]) });
    await flush();
    expect(rows(el)).toHaveLength(1);
    expect(el.textContent).not.toContain("The server closed the connection");
  });

  it("drops every reply of a folder the user already left", async () => {
    folderLists.a1 = [folder("INBOX", { specialUse: "inbox" }), folder("Projekte")];
    const el = await start(["a1"]);
    const oldCached = one("a1", "INBOX", true);
    click(buttonByText(el, "Projekte"));
    await flush();
    oldCached.resolve({ ok: true, data: page([summary(1, { accountId: "a1", subject: "Stale" })]) });
    await flush();
    expect(lists("a1", "INBOX", false)).toHaveLength(0); // the stale load went no further
    expect(rows(el)).toHaveLength(0);
    one("a1", "Projekte", true).resolve({ ok: true, data: page([]) });
    await flush();
    one("a1", "Projekte", false).resolve({ ok: true, data: page([summary(5, { accountId: "a1", folder: "Projekte", subject: "Here" })]) });
    await flush();
    expect(rows(el)).toHaveLength(1);
    expect(rows(el)[0]).toContain("Here");
    expect(el.querySelector("h2")?.textContent).toBe("Projekte");
  });

  it("in all inboxes shows each account's answer as it comes, keeps the cached messages of an unreachable account, and names it", async () => {
    const el = await start(["a1", "a2", "a3"]);
    click(buttonByText(el, "All inboxes"));
    await flush();
    lists("a1", "INBOX", true).at(-1)!.resolve({ ok: true, data: page([summary(1, { accountId: "a1", subject: "A old" })]) });
    one("a2", "INBOX", true).resolve({ ok: true, data: page([summary(2, { accountId: "a2", subject: "B old" })], { total: 3 }) });
    one("a3", "INBOX", true).resolve({ ok: true, data: page([summary(4, { accountId: "a3", subject: "C old" })]) });
    await flush();
    expect(rows(el)).toHaveLength(3);
    expect(el.textContent).toContain("5 messages");
    // The second account answers while the first one's server is still silent: its new mail shows at once.
    one("a2", "INBOX", false).resolve({ ok: true, data: page([summary(3, { accountId: "a2", subject: "B new" })], { total: 5 }) });
    await flush();
    let shown = rows(el).join("|");
    expect(shown).toContain("B new");
    expect(shown).not.toContain("B old");
    expect(shown).toContain("A old");
    expect(el.textContent).toContain("7 messages");
    expect(el.querySelector('[aria-label^="Offline"]')).toBeNull();
    // The silent one fails in the end; the third answers after it.
    one("a1", "INBOX", false).resolve({ ok: false, error: "timeout" });
    await flush();
    expect(el.querySelector('[aria-label="Offline: a1@quenlor.com – showing saved messages"]')).not.toBeNull();
    one("a3", "INBOX", false).resolve({ ok: true, data: page([summary(5, { accountId: "a3", subject: "C new" })]) });
    await flush();
    shown = rows(el).join("|");
    expect(shown).toContain("A old");
    expect(shown).toContain("B new");
    expect(shown).toContain("C new");
    expect(shown).not.toContain("C old");
    expect(el.textContent).toContain("6 messages");
    expect(el.querySelector('[aria-label="Offline: a1@quenlor.com – showing saved messages"]')).not.toBeNull();
    expect(el.textContent).toContain("Offline: a1@quenlor.com – showing saved messages");
    expect(el.textContent).not.toContain("Timed out");
    expect(buttonByText(el, "Load older")).toBeUndefined();
  });

  it("reloads silently on new mail for the folder shown, superseding a running load, but not during a search", async () => {
    const el = await start(["a1"]);
    const first = one("a1", "INBOX", true);
    shell.emit("mail-event", { type: "newMail", accountId: "a1", folder: "Other" });
    await flush();
    expect(shell.pending("mail_list")).toHaveLength(1);
    shell.emit("mail-event", { type: "newMail", accountId: "a1", folder: "INBOX" });
    await flush();
    const silent = one("a1", "INBOX", false); // no cached page for a silent load
    first.resolve({ ok: true, data: page([summary(1, { accountId: "a1", subject: "Superseded" })]) });
    silent.resolve({ ok: true, data: page([summary(2, { accountId: "a1", subject: "New one" })]) });
    await flush();
    expect(rows(el).join()).toContain("New one");
    expect(rows(el).join()).not.toContain("Superseded");
    expect(busy(el)).toBe("false");

    type(el.querySelector<HTMLInputElement>('[aria-label="Search"]')!, "rechnung");
    el.querySelector<HTMLFormElement>('form[role="search"]')!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await flush();
    const search = shell.next("mail_search");
    expect(search.args).toEqual({ accountId: "a1", folder: "INBOX", query: "rechnung", opId: expect.any(String) });
    shell.emit("mail-event", { type: "newMail", accountId: "a1", folder: "INBOX" });
    await flush();
    expect(shell.pending("mail_list")).toHaveLength(0);
    search.resolve({ ok: true, data: page([summary(9, { accountId: "a1", subject: "Rechnung März" })]) });
    await flush();
    expect(rows(el)).toHaveLength(1);
  });

  it("a search left with Escape before its answer is called off in the core", async () => {
    const el = await start(["a1"]);
    one("a1", "INBOX", true).resolve({ ok: true, data: page([summary(7, { accountId: "a1" })]) });
    await flush();
    one("a1", "INBOX", false).resolve({ ok: true, data: page([summary(7, { accountId: "a1" })]) });
    await flush();
    const field = el.querySelector<HTMLInputElement>('[aria-label="Search"]')!;
    type(field, "rechnung");
    el.querySelector<HTMLFormElement>('form[role="search"]')!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await flush();
    const search = shell.next("mail_search");
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    await flush();
    expect(shell.next("mail_undo").args).toEqual({ opId: search.args.opId });
    search.resolve({ ok: false, error: "unknown", detail: "cancelled" });
    await flush();
    expect(el.textContent).not.toContain("Unknown error");
  });

  it("loads older messages before the smallest uid shown and keeps the total", async () => {
    const el = await start(["a1"]);
    one("a1", "INBOX", true).resolve({ ok: true, data: page([summary(7, { accountId: "a1" }), summary(4, { accountId: "a1" })], { hasMore: true, total: 9 }) });
    await flush();
    one("a1", "INBOX", false).resolve({ ok: true, data: page([summary(7, { accountId: "a1" }), summary(4, { accountId: "a1" })], { hasMore: true, total: 9 }) });
    await flush();
    click(buttonByText(el, "Load older"));
    const older = shell.next("mail_list");
    expect(older.args.opts).toEqual({ before: 4 });
    // the reply holds the older page alone; it goes below the rows shown
    older.resolve({ ok: true, data: page([2, 1].map((n) => summary(n, { accountId: "a1" })), { hasMore: false, total: 4 }) });
    await flush();
    expect(rows(el)).toHaveLength(4);
    expect(el.textContent).toContain("9 messages");
    expect(buttonByText(el, "Load older")).toBeUndefined();

    // A refresh answers with what the folder's cache keeps; older pages loaded beyond it stay below.
    shell.emit("mail-event", { type: "newMail", accountId: "a1", folder: "INBOX" });
    await flush();
    one("a1", "INBOX", false).resolve({ ok: true, data: page([8, 7, 4].map((n) => summary(n, { accountId: "a1" })), { hasMore: true, total: 10 }) });
    await flush();
    expect(rows(el)).toHaveLength(5);
    expect(el.textContent).toContain("10 messages");
  });

  it("drops an older page that arrives after the user left its folder", async () => {
    folderLists.a1 = [folder("INBOX", { specialUse: "inbox" }), folder("Work")];
    const el = await start(["a1"]);
    const shown = page([summary(7, { accountId: "a1" })], { hasMore: true });
    one("a1", "INBOX", true).resolve({ ok: true, data: shown });
    await flush();
    one("a1", "INBOX", false).resolve({ ok: true, data: shown });
    await flush();
    click(buttonByText(el, "Load older"));
    const older = shell.next("mail_list");
    click(buttonByText(el, "Work"));
    await flush();
    older.resolve({ ok: true, data: page([7, 3].map((n) => summary(n, { accountId: "a1", subject: `Old ${n}` }))) });
    await flush();
    expect(rows(el)).toHaveLength(0);
    expect(busy(el)).toBe("true"); // the load of "Work" is still running
    one("a1", "Work", true).resolve({ ok: true, data: page([]) });
    await flush();
    one("a1", "Work", false).resolve({ ok: true, data: page([summary(1, { accountId: "a1", folder: "Work", subject: "Work mail" })]) });
    await flush();
    expect(rows(el).join()).toContain("Work mail");
  });

  it("opening an unread message loads it once and lowers the inbox count at once", async () => {
    folderLists.a1 = [folder("INBOX", { specialUse: "inbox", unseen: 2 })];
    const el = await start(["a1"]);
    expect(shell.calls.filter((c) => c.command === "set_unread").map((c) => c.args.count)).toContain(2);
    const unread = summary(3, { accountId: "a1", seen: false, subject: "Unread" });
    one("a1", "INBOX", true).resolve({ ok: true, data: page([unread]) });
    await flush();
    one("a1", "INBOX", false).resolve({ ok: true, data: page([unread]) });
    await flush();
    click(el.querySelector('[data-ui="row"]'));
    await flush();
    const get = shell.next("mail_get");
    expect(get.args.message).toEqual({ accountId: "a1", folder: "INBOX", uid: 3 });
    get.resolve({ ok: true, data: { ...unread, bcc: [], replyTo: [], text: "Hallo https://x.de/a.", hasRemoteContent: false, attachments: [] } });
    await flush();
    const inboxButton = el.querySelector('nav [aria-current="page"]')!;
    expect(inboxButton.textContent).toBe("Inbox1");
    expect(shell.calls.filter((c) => c.command === "set_unread").at(-1)?.args.count).toBe(1);
    expect(el.querySelector("a")?.getAttribute("href")).toBe("https://x.de/a");
    click(el.querySelector('[data-ui="row"]'));
    await flush();
    expect(shell.pending("mail_get")).toHaveLength(0);
  });

  it("focuses the message of an openMessage event once the list holds it", async () => {
    folderLists.a1 = [folder("INBOX", { specialUse: "inbox" }), folder("Work")];
    const el = await start(["a1"]);
    shell.emit("mail-event", { type: "openMessage", ref: { accountId: "a1", folder: "Work", uid: 8 } });
    await flush();
    expect(el.querySelector("h2")?.textContent).toBe("Work");
    one("a1", "Work", true).resolve({ ok: true, data: page([]) });
    await flush();
    one("a1", "Work", false).resolve({ ok: true, data: page([summary(8, { accountId: "a1", folder: "Work", subject: "Wanted" })]) });
    await flush();
    expect(el.querySelector('[data-ui="row"]')?.getAttribute("data-current")).toBe("true");
    expect(shell.next("mail_get").args.message).toEqual({ accountId: "a1", folder: "Work", uid: 8 });
  });
});

describe("keyboard focus", () => {
  it("is on the list once the screen shows, and back on it after the composer closed (Escape, sending) or a toolbar went", async () => {
    const el = await start(["a1"]);
    const column = el.querySelector("section[aria-label]");
    expect(document.activeElement).toBe(column); // the list is loading: its column holds the focus
    one("a1", "INBOX", true).resolve({ ok: true, data: page([summary(1, { accountId: "a1" }), summary(2, { accountId: "a1" })]) });
    await flush();
    const listbox = el.querySelector('[data-ui="rows"]');
    expect(document.activeElement).toBe(listbox);

    const key = (k: string, init: KeyboardEventInit = {}) =>
      act(() => {
        (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));
      });
    key("c");
    expect(document.activeElement?.id).toBe("c-to");
    key("Escape");
    await flush();
    expect(document.querySelector("dialog")).toBeNull();
    expect(document.activeElement).toBe(listbox);

    key("c");
    type(document.querySelector<HTMLInputElement>("#c-to")!, "bob@example.org,");
    key("Enter", { ctrlKey: true });
    await flush();
    expect(shell.pending("mail_send")).toHaveLength(1);
    expect(document.querySelector("dialog")).toBeNull();
    expect(document.activeElement).toBe(listbox);

    // a toolbar button that goes with the selection it acted on hands the focus to the list
    const options = el.querySelectorAll('[data-ui="row"]');
    click(options[0], { ctrlKey: true });
    click(options[1], { ctrlKey: true });
    const remove = el.querySelector<HTMLElement>('[role="toolbar"] button[aria-label="Delete"]')!;
    act(() => remove.focus());
    click(remove);
    await flush();
    expect(el.querySelector('[role="toolbar"][aria-label$="selected"]')).toBeNull();
    expect(document.activeElement).not.toBe(document.body);
    expect(document.activeElement?.closest("section")).toBe(column);
  });
});

describe("accounts and folders", () => {
  it.each([
    ["missing", undefined, [244, 400]],
    ["unparsable", "{", [244, 400]],
    ["not an object", "null", [244, 400]],
    ["holding a width that is no number", '{"sidebar":"wide","list":500}', [244, 500]],
    ["outside the resizers' bounds, used as stored", '{"sidebar":100,"list":900}', [100, 900]],
  ])("takes stored column widths %s", async (_, stored, widths) => {
    if (stored !== undefined) localStorage.setItem(WIDTHS_KEY, stored);
    const el = await startAtWidth(2000, ["a1"]);
    const separators = [...el.querySelectorAll('[role="separator"]')];
    expect(separators.map((x) => Number(x.getAttribute("aria-valuenow")))).toEqual(widths);
    expect(JSON.parse(localStorage.getItem(WIDTHS_KEY)!)).toEqual({ sidebar: widths[0], list: widths[1] });
  });

  it.each([
    // window width, stored widths, widths shown: the list gives way first, then the sidebar, each to its bound
    [1400, [244, 400], [244, 400]],
    [1100, [244, 400], [244, 336]],
    [960, [244, 400], [216, 300]],
    [960, [360, 640], [216, 300]],
    [960, [100, 900], [100, 340]],
  ])("in a window %i pixels wide shows stored widths %j as %j and keeps them stored", async (width, stored, shown) => {
    localStorage.setItem(WIDTHS_KEY, JSON.stringify({ sidebar: stored[0], list: stored[1] }));
    const el = await startAtWidth(width, ["a1"]);
    const separators = [...el.querySelectorAll('[role="separator"]')];
    expect(separators.map((x) => Number(x.getAttribute("aria-valuenow")))).toEqual(shown);
    expect(JSON.parse(localStorage.getItem(WIDTHS_KEY)!)).toEqual({ sidebar: stored[0], list: stored[1] });
  });

  it("takes the window's width as it is once drawn: a window that widened before the screen listened is not left narrow", async () => {
    // A busy start: the window gets its size after the first drawing read the width, before any resize is heard.
    let reads = 0;
    Object.defineProperty(window, "innerWidth", { get: () => (reads++ === 0 ? 800 : 1400), configurable: true });
    const el = await start(["a1"]);
    expect(el.querySelector('[data-ui="main"] > aside')).not.toBeNull();
    const separators = [...el.querySelectorAll('[role="separator"]')];
    expect(separators.map((x) => Number(x.getAttribute("aria-valuenow")))).toEqual([244, 400]);
  });

  it("selects the stored last account, lists its folders indented, and removes the selected account", async () => {
    localStorage.setItem(LAST_ACCOUNT_KEY, JSON.stringify("a2"));
    folderLists.a2 = [
      folder("INBOX", { specialUse: "inbox", unseen: 3 }),
      folder("Sent", { specialUse: "sent", unseen: 4 }),
      folder("Lists", { selectable: false }),
      folder("Lists/dev/rust", { unseen: 1 }),
    ];
    const el = await start(["a1", "a2"]);
    expect(el.textContent).toContain("a2@quenlor.com");
    const nav = el.querySelector("nav")!;
    const buttons = [...nav.querySelectorAll("button")];
    expect(buttons.map((b) => b.textContent)).toEqual(["All inboxes3", "Inbox3", "Sent", "rust1"]);
    expect((buttons[3] as HTMLElement).style.paddingLeft).toBe("42px");
    expect(shell.pending("mail_list").every((c) => c.args.accountId === "a2")).toBe(true);

    click(el.querySelector('[aria-haspopup="menu"]'));
    click(buttonByText(el, "Remove account"));
    const confirm = shell.next("confirm");
    expect(confirm.args.text).toBe("Remove a2@quenlor.com from this device? Nothing is deleted on the server.");
    confirm.resolve(true);
    await flush();
    shell.next("accounts_remove").resolve({ ok: true, data: true });
    await flush();
    expect(el.textContent).toContain("a1@quenlor.com");
    expect(buttonByText(el, "All inboxes")).toBeUndefined();
    expect(JSON.parse(localStorage.getItem(LAST_ACCOUNT_KEY)!)).toBe("a1");
  });

  it("removing accounts down to one in the all-inboxes view shows the remaining account's INBOX", async () => {
    folderLists.a2 = [folder("INBOX", { specialUse: "inbox" })];
    const el = await start(["a1", "a2"]);
    click(buttonByText(el, "All inboxes"));
    await flush();
    expect(el.querySelector("h2")?.textContent).toBe("All inboxes");
    const asked = lists("a2", "INBOX", true).length;
    click(el.querySelector('[aria-haspopup="menu"]'));
    click(buttonByText(el, "Remove account"));
    expect(shell.next("confirm").args.text).toContain("a1@quenlor.com");
    shell.next("confirm").resolve(true);
    await flush();
    shell.next("accounts_remove").resolve({ ok: true, data: true });
    await flush();
    expect(el.querySelector("h2")?.textContent).toBe("Inbox");
    expect(buttonByText(el, "All inboxes")).toBeUndefined();
    expect(lists("a2", "INBOX", true).length).toBeGreaterThan(asked);
  });

  it("removing the last account shows the set-up screen without a way back; a refused confirmation removes nothing and leaves the focus on the account button", async () => {
    const el = await start(["a1"]);
    click(el.querySelector('[aria-haspopup="menu"]'));
    click(buttonByText(el, "Remove account"));
    shell.next("confirm").resolve(false);
    await flush();
    expect(shell.pending("accounts_remove")).toHaveLength(0);
    // the chosen entry gave the focus back to the menu's button, where the user goes on
    expect(document.activeElement).toBe(el.querySelector('[aria-haspopup="menu"]'));
    click(el.querySelector('[aria-haspopup="menu"]'));
    click(buttonByText(el, "Remove account"));
    shell.next("confirm").resolve(true);
    await flush();
    shell.next("accounts_remove").resolve({ ok: false, error: "storage" });
    await flush();
    expect(el.querySelector("h1")?.textContent).toBe("Connect your mailbox");
    expect(buttonByText(el, "Cancel")).toBeUndefined();
  });

  it("a failed bulk operation reloads the list silently, a finished one the folder lists", async () => {
    await start(["a1"]);
    one("a1", "INBOX", true).resolve({ ok: true, data: page([]) });
    await flush();
    one("a1", "INBOX", false).resolve({ ok: true, data: page([]) });
    await flush();
    const foldersBefore = shell.calls.filter((c) => c.command === "mail_folders").length;
    shell.emit("mail-event", { type: "opDone", opId: "o1", kind: "bulk", ok: true });
    await flush();
    expect(shell.calls.filter((c) => c.command === "mail_folders").length).toBe(foldersBefore + 2);
    expect(shell.pending("mail_list")).toHaveLength(0);
    shell.emit("mail-event", { type: "opDone", opId: "o2", kind: "bulk", ok: false, error: "unreachable" });
    await flush();
    one("a1", "INBOX", false);
  });
});

describe("the screen a start shows", () => {
  it("is the inbox from its top with nothing selected or searched", async () => {
    folderLists.a1 = [folder("INBOX", { specialUse: "inbox" })];
    const el = await start(["a1"]);
    el.id = "root";
    one("a1", "INBOX", true).resolve({
      ok: true,
      data: page([summary(1, { accountId: "a1", subject: "One" }), summary(2, { accountId: "a1", subject: "Two" })]),
    });
    await flush();
    expect(showsStartScreen()).toBe(true);
    const search = el.querySelector<HTMLInputElement>('[role="search"] input')!;
    type(search, "One");
    expect(showsStartScreen()).toBe(false);
    type(search, "");
    expect(showsStartScreen()).toBe(true);
    click(el.querySelector('[data-ui="row"]'));
    await flush();
    expect(showsStartScreen()).toBe(false);
  });
});
