import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { DEFAULT_SETTINGS } from "../src/lib/mailtext";
import type { MessageDetail } from "../src/lib/model";
import { isEditableTarget } from "../src/lib/keymap";
import { handleShortcut, type ShortcutContext } from "../src/mail/shortcuts";
import { KEY_MAP } from "../src/lib/keymap";
import { TEXTS_DE, TEXTS_EN } from "../src/lib/texts";
import { TextsContext } from "../src/shared/useTexts";
import { singleThreads, type Thread } from "../src/lib/threads";
import { ShortcutTable } from "../src/mail/ShortcutsDialog";
import { summary } from "./fixtures";
import { account, flush, mount, page, type Mounted } from "./screen-helpers";
import { shell } from "./shell-double";

const threads = singleThreads([
  summary(3, { seen: false }),
  summary(2, { flagged: true }),
  summary(1, { flagged: true }),
]);
const detail = { ...threads[0].latest, bcc: [], replyTo: [], hasRemoteContent: false, attachments: [] } as MessageDetail;

function context(over: Partial<ShortcutContext> = {}) {
  const ctx: ShortcutContext = {
    blocked: false,
    threads,
    focusedThread: threads[0],
    latestDetail: detail,
    canArchive: true,
    actionTargets: () => [threads[0]],
    runBulk: vi.fn(),
    openThread: vi.fn(),
    focusSearch: vi.fn(),
    clearSelection: vi.fn(),
    openOverview: vi.fn(),
    openSettings: vi.fn(),
    composeNew: vi.fn(),
    startReply: vi.fn(),
    startForward: vi.fn(),
    ...over,
  };
  return ctx;
}

function press(ctx: ShortcutContext, key: string, mods: { ctrl?: boolean; meta?: boolean; alt?: boolean; target?: EventTarget } = {}) {
  const preventDefault = vi.fn();
  handleShortcut(
    { key, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, altKey: !!mods.alt, target: mods.target ?? document.body, preventDefault },
    ctx,
  );
  return preventDefault.mock.calls.length > 0;
}

/** The names of the context's functions that were called. */
function calls(ctx: ShortcutContext): string[] {
  return Object.entries(ctx)
    .filter(([, v]) => vi.isMockFunction(v) && v.mock.calls.length > 0)
    .map(([k]) => k);
}

describe("the key table", () => {
  it.each<[string, keyof ShortcutContext, unknown[]]>([
    ["c", "composeNew", []],
    ["r", "startReply", [detail, false]],
    ["a", "startReply", [detail, true]],
    ["f", "startForward", [detail]],
    ["e", "runBulk", [{ kind: "archive" }]],
    ["Delete", "runBulk", [{ kind: "delete" }]],
    ["#", "runBulk", [{ kind: "delete" }]],
    ["/", "focusSearch", []],
    ["?", "openOverview", []],
    ["Escape", "clearSelection", []],
  ])("%s → %s", (key, fn, args) => {
    const ctx = context();
    expect(press(ctx, key)).toBe(true);
    expect(calls(ctx)).toEqual([fn]);
    expect(ctx[fn]).toHaveBeenCalledWith(...args);
  });

  it("ignores Shift-typed letters, modifiers other than Ctrl+, and keys typed into text fields", () => {
    const fields = [
      document.createElement("input"),
      document.createElement("textarea"),
      document.createElement("select"),
    ];
    const editor = document.createElement("div");
    editor.setAttribute("contenteditable", "true");
    editor.innerHTML = "<p><b>x</b></p>";
    const ctx = context();
    for (const [key, mods] of [
      ["C", {}],
      ["E", {}],
      ["c", { ctrl: true }],
      ["j", { meta: true }],
      ["Delete", { alt: true }],
      ["Unidentified", {}],
      ["x", {}],
      ...fields.map((target) => ["j", { target }] as const),
      ["s", { target: editor.querySelector("b")! }],
    ] as const) {
      expect(press(ctx, key, mods), key).toBe(false);
    }
    expect(calls(ctx)).toEqual([]);
    expect(isEditableTarget(editor)).toBe(true);
    expect(isEditableTarget(document.createElement("button"))).toBe(false);
  });

  it("Ctrl+, and Cmd+, open the settings, also from a text field; nothing works while a dialog or the composer is open", () => {
    const ctx = context();
    expect(press(ctx, ",", { ctrl: true, target: document.createElement("input") })).toBe(true);
    expect(press(ctx, ",", { meta: true })).toBe(true);
    expect(ctx.openSettings).toHaveBeenCalledTimes(2);
    const blocked = context({ blocked: true });
    for (const key of [",", "c", "?", "Escape"]) expect(press(blocked, key, { ctrl: key === "," })).toBe(false);
    expect(calls(blocked)).toEqual([]);
  });

  it("R, A and F without a loaded message, and E without an archive, swallow the key and do nothing", () => {
    const ctx = context({ latestDetail: undefined, canArchive: false });
    for (const key of ["r", "a", "f", "e"]) expect(press(ctx, key)).toBe(true);
    expect(calls(ctx)).toEqual([]);
  });

  it.each([
    ["one read and one unread: read", [0, 1], "u", { kind: "seen", value: true }],
    ["all read: unread", [1, 2], "u", { kind: "seen", value: false }],
    ["all flagged: unflag", [1, 2], "s", { kind: "flagged", value: false }],
    ["some flagged: flag", [0, 1], "s", { kind: "flagged", value: true }],
  ])("U and S on a selection, %s", (_, picked, key, action) => {
    const ctx = context({ actionTargets: () => picked.map((i) => threads[i]) });
    press(ctx, key);
    expect(ctx.runBulk).toHaveBeenCalledWith(action);
  });

  it("U and S without targets do nothing", () => {
    const ctx = context({ actionTargets: () => [], focusedThread: undefined });
    press(ctx, "u");
    press(ctx, "s");
    expect(calls(ctx)).toEqual([]);
  });

  it.each<[string, number | undefined, string, number | undefined]>([
    ["J without focus opens the first", undefined, "j", 0],
    ["K without focus opens the first", undefined, "k", 0],
    ["J goes down", 0, "j", 1],
    ["K goes up", 2, "k", 1],
    ["J at the last opens it again", 2, "j", 2],
    ["K at the first stays", 0, "k", 0],
  ])("%s", (_, focused, key, expected) => {
    const ctx = context({ focusedThread: focused === undefined ? undefined : threads[focused] });
    press(ctx, key);
    expect((ctx.openThread as ReturnType<typeof vi.fn>).mock.calls[0]?.[0]).toBe(expected === undefined ? undefined : threads[expected]);
  });

  it("J on an empty list does nothing", () => {
    const ctx = context({ threads: [] as Thread[], focusedThread: undefined });
    press(ctx, "j");
    expect(ctx.openThread).not.toHaveBeenCalled();
  });
});

describe("the overview", () => {
  let ui: Mounted | undefined;
  afterEach(() => ui?.unmount());

  it("shows every key as key caps split at ' / '", () => {
    ui = mount(
      <TextsContext.Provider value={{ t: TEXTS_DE, locale: "de-DE" }}>
        <ShortcutTable />
      </TextsContext.Provider>,
    );
    const table = ui.el.querySelector("table")!;
    expect(table.querySelector("caption")?.textContent).toBe("Tastenkürzel");
    const rows = [...table.querySelectorAll("tr")];
    expect(rows).toHaveLength(TEXTS_DE.shortcutList.length); // every shortcut, one row each
    expect([...rows[5].querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Entf", "#"]);
    expect(rows[5].textContent).toBe("Entf/#Löschen");
    expect(rows[6].textContent).toBe("Strg+ZRückgängig (solange der Hinweis steht)");
    expect([...rows[15].querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Strg+,"]);
  });
  it("lists exactly the keys the window's handler acts on, and the keys of the list and the composer", () => {
    // every key value a keyboard may send, with each combination of modifiers
    const values = [
      ...Array.from({ length: 95 }, (_, i) => String.fromCharCode(32 + i)),
      ..."äöüß§°".split(""),
      ...["Delete", "Escape", "Enter", "Backspace", "Tab", "ArrowUp", "ArrowDown", "Home", "End", "F1", "Unidentified", ""],
    ];
    const modifiers = [{}, { shift: true }, { ctrl: true }, { meta: true }, { alt: true }, { ctrl: true, shift: true }, { ctrl: true, alt: true }];
    const EN_CAPS: Record<string, string> = { Delete: "Del", Escape: "Esc", " ": "Space" };
    const acted = new Set<string>();
    for (const value of values) {
      for (const mods of modifiers) {
        const ctx = context({ undo: vi.fn(() => true), selectAll: vi.fn() });
        const preventDefault = vi.fn();
        handleShortcut(
          { key: value, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, altKey: !!mods.alt, shiftKey: !!mods.shift, target: document.body, preventDefault },
          ctx,
        );
        if (preventDefault.mock.calls.length === 0 && calls(ctx).length === 0) continue;
        // named as the overview names keys: Meta as Ctrl, a letter by its cap
        const cap = EN_CAPS[value] ?? (value.length === 1 ? value.toUpperCase() : value);
        acted.add(`${mods.ctrl || mods.meta ? "Ctrl+" : ""}${cap}`);
      }
    }

    ui = mount(
      <TextsContext.Provider value={{ t: TEXTS_EN, locale: "en-GB" }}>
        <ShortcutTable />
      </TextsContext.Provider>,
    );
    const rows = [...ui.el.querySelectorAll("tr")].map((tr) => [...tr.querySelectorAll("kbd")].map((k) => k.textContent!));
    const listed = KEY_MAP.filter((row) => !row.unlisted);
    expect(rows).toHaveLength(listed.length);
    const byWidget = (who: string) => listed.flatMap((row, i) => (row.answeredBy === who ? rows[i] : []));
    expect(byWidget("list")).toEqual(["Shift+↑", "Shift+↓", "Ctrl+Space"]);
    expect(byWidget("composer")).toEqual(["Ctrl+Enter"]);
    // Escape, which empties the selection, is the one key the overview leaves out
    expect([...acted].sort()).toEqual([...byWidget("window"), "Esc"].sort());
  });
});

describe("keys on the mail screen", () => {
  let ui: Mounted | undefined;
  beforeEach(() => {
    localStorage.clear();
    shell.answer("settings_get", () => DEFAULT_SETTINGS);
    shell.answer("mail_folders", () => ({ ok: true, data: [] }));
    shell.answer("set_unread", () => null);
  });
  afterEach(() => ui?.unmount());

  const key = (key: string, target: EventTarget = document.body, init: KeyboardEventInit = {}) =>
    act(() => {
      target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));
    });

  it("J opens conversations, letters in the search field type text, ? opens the overview and Escape closes it", async () => {
    ui = mount(<App />);
    shell.next("accounts_list").resolve({ ok: true, data: [account("a1")] });
    await flush();
    const msgs = [summary(2, { accountId: "a1" }), summary(1, { accountId: "a1" })];
    shell.next("mail_list").resolve({ ok: true, data: page(msgs) });
    await flush();
    shell.next("mail_list").resolve({ ok: true, data: page(msgs) });
    await flush();
    const el = ui.el;
    const focused = () => el.querySelector('[data-ui="row"][data-current="true"]')?.textContent ?? "";

    key("j");
    expect(focused()).toContain("Betreff 2");
    key("j");
    expect(focused()).toContain("Betreff 1");

    key("/");
    const search = el.querySelector<HTMLInputElement>('[aria-label="Search"]')!;
    expect(document.activeElement).toBe(search);
    key("k", search);
    key("Delete", search);
    expect(focused()).toContain("Betreff 1");
    expect(shell.pending("mail_bulk")).toHaveLength(0);

    key("?", document.body, { shiftKey: true });
    const dialog = el.querySelector("dialog")!;
    expect(dialog.getAttribute("aria-label")).toBe("Keyboard shortcuts");
    expect(dialog.hasAttribute("open")).toBe(true);
    // the overview draws no focus of its own, so it is no Tab stop: its close button is the only one
    expect(dialog.tabIndex).toBe(-1);
    expect([...dialog.querySelectorAll<HTMLElement>("*")].filter((e) => e.tabIndex >= 0).map((e) => e.getAttribute("aria-label"))).toEqual(["Close"]);
    key("k"); // the overview is open: nothing moves
    expect(focused()).toContain("Betreff 1");
    const cancel = new Event("cancel", { cancelable: true });
    act(() => void dialog.dispatchEvent(cancel));
    expect(cancel.defaultPrevented).toBe(true);
    expect(el.querySelector("dialog")).toBeNull();

    key("#", document.body, { shiftKey: true });
    expect(shell.next("mail_bulk").args).toEqual({
      messages: [{ accountId: "a1", folder: "INBOX", uid: 1 }],
      action: { kind: "delete" },
    });
  });
  it("J on the last loaded row loads the older page and opens the conversation after that row", async () => {
    ui = mount(<App />);
    shell.next("accounts_list").resolve({ ok: true, data: [account("a1")] });
    await flush();
    const msgs = [summary(5, { accountId: "a1" }), summary(4, { accountId: "a1" })];
    shell.next("mail_list").resolve({ ok: true, data: page(msgs, { total: 4, hasMore: true }) });
    await flush();
    shell.next("mail_list").resolve({ ok: true, data: page(msgs, { total: 4, hasMore: true }) });
    await flush();
    const focused = () => ui!.el.querySelector('[data-ui="row"][data-current="true"]')?.textContent ?? "";

    key("j");
    key("j");
    expect(focused()).toContain("Betreff 4");
    key("j");
    const older = shell.next("mail_list");
    expect(older.args).toMatchObject({ accountId: "a1", opts: { before: 4 } });
    key("j"); // the page is on its way: nothing more is asked for
    expect(shell.pending("mail_list")).toHaveLength(1);
    expect(focused()).toContain("Betreff 4");
    older.resolve({ ok: true, data: page([summary(3, { accountId: "a1" }), summary(2, { accountId: "a1" })], { hasMore: false }) });
    await flush();
    expect(focused()).toContain("Betreff 3");
    key("j");
    expect(focused()).toContain("Betreff 2");
    key("j"); // the folder's last message: it stays
    expect(focused()).toContain("Betreff 2");
    expect(shell.pending("mail_list")).toHaveLength(0);
  });
});
