import { act, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Address, Folder, MessageDetail, MessageSummary } from "../src/lib/model";
import { TEXTS_EN } from "../src/lib/texts";
import { TextsContext } from "../src/shared/useTexts";
import { RowList } from "../src/lib/rows";
import { buildThreads, messageKey, singleThreads, type Thread } from "../src/lib/threads";
import { dropLinkTargets, FRAME_SANDBOX, frameDocument, MessageFrame, splitLinks } from "../src/mail/MessageFrame";
import { ColumnResizer, FOLLOW_DELAY_MS, MessageList, type MessageListProps, senderText } from "../src/mail/MessageList";
import { ReaderPane } from "../src/mail/ReaderPane";
import { summary } from "./fixtures";
import { click, listProps, mount, type Mounted } from "./screen-helpers";

let ui: Mounted | undefined;
afterEach(() => {
  vi.useRealTimers();
  ui?.unmount();
});
const wrap = (node: React.ReactNode) => (
  <TextsContext.Provider value={{ t: TEXTS_EN, locale: "en-GB" }}>{node}</TextsContext.Provider>
);

const anna: Address = { name: "Anna Berg", address: "anna@x.de" };
const me: Address = { name: "Ich Selbst", address: "Me@Quenlor.com" };
const own = new Set(["me@quenlor.com"]);
const convo = (froms: (Address | undefined)[]): Thread => {
  const messages = froms.map((from, i) => summary(i + 1, { from, to: [anna] }));
  const latest = messages[messages.length - 1];
  return { id: messageKey(latest), messages, latest, unread: 0, flagged: false, hasAttachments: false };
};

describe("names of a conversation", () => {
  it.each([
    ["one message shows the full name, even an own one", [me], false, "Ich Selbst"],
    ["a conversation with the user shows first names and me", [anna, me, anna], false, "Anna, me"],
    ["only the last three distinct names", [1, 2, 3, 4, 5].map((n) => ({ name: `P${n} X`, address: `p${n}@x.de` })), false, "P3, P4, P5"],
    ["a nameless sender of several gives the address up to the at sign", [{ address: "bob@x.de" }, anna], false, "bob, Anna"],
    ["no sender at all", [undefined], false, "—"],
    ["sent folders show the recipients", [me], true, "Anna Berg"],
  ])("%s", (_, froms, recipientView, text) => {
    expect(senderText(convo(froms as (Address | undefined)[]), recipientView as boolean, own, TEXTS_EN)).toBe(text);
  });
});

describe("message list selection", () => {
  const threads = singleThreads([1, 2, 3, 4].map((n) => summary(n)));
  const props = (over: Partial<MessageListProps>) => listProps({ threads, total: 4, ...over });
  const row = (i: number) => ui!.el.querySelectorAll('[data-ui="row"]')[i];

  it("opens on a click, adds the open one on Ctrl-click, toggles in selection mode, and Shift extends from the anchor", () => {
    const p = props({ focused: threads[0].id });
    ui = mount(wrap(<MessageList {...p} />));
    click(row(1));
    expect(p.onOpen).toHaveBeenCalledWith(threads[1], false);
    click(row(2), { ctrlKey: true });
    expect([...(p.onSelection as ReturnType<typeof vi.fn>).mock.calls[0][0]]).toEqual([threads[2].id, threads[0].id]);

    const q = props({ selection: new Set([threads[0].id]) });
    act(() => ui!.root.render(wrap(<MessageList {...q} />)));
    expect(ui.el.querySelector('[role="toolbar"]')?.getAttribute("aria-label")).toBe("1 selected");
    click(row(1).querySelector("button")); // the check circle sets the anchor
    click(row(3), { shiftKey: true });
    const calls = (q.onSelection as ReturnType<typeof vi.fn>).mock.calls;
    expect([...calls[0][0]].sort()).toEqual([threads[0].id, threads[1].id].sort());
    expect([...calls[1][0]].sort()).toEqual([threads[0].id, threads[1].id, threads[2].id, threads[3].id].sort());
    click(row(2));
    expect([...calls[2][0]].sort()).toEqual([threads[0].id, threads[2].id].sort());
    expect(q.onOpen).not.toHaveBeenCalled();
  });

  it("is one Tab stop whose keyboard row moves with the arrows, Home and End; Enter opens it; the flag button keeps its keys", () => {
    const p = props({ onBulk: vi.fn() });
    ui = mount(wrap(<MessageList {...p} />));
    const listbox = ui.el.querySelector<HTMLElement>('[data-ui="rows"]')!;
    const key = (target: Element, k: string) => {
      const e = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true });
      act(() => {
        target.dispatchEvent(e);
      });
      return e.defaultPrevented;
    };
    const active = () => listbox.querySelector<HTMLElement>('[aria-current="true"]')?.dataset.id;
    const tabStops = [...listbox.querySelectorAll<HTMLElement>("*")].filter((el) => el.tabIndex >= 0);
    expect([listbox.tabIndex, tabStops]).toEqual([0, []]);

    const flag = row(1).querySelector('[aria-label="Flag"]')!;
    expect([key(flag, "Enter"), key(flag, " ")]).toEqual([false, false]);
    expect(p.onOpen).not.toHaveBeenCalled();
    click(flag);
    expect(p.onBulk).toHaveBeenCalledWith({ kind: "flagged", value: true }, [threads[1]]);

    expect(active()).toBe(threads[0].id);
    const moves: [string, number][] = [["ArrowDown", 1], ["ArrowDown", 2], ["ArrowUp", 1], ["End", 3], ["ArrowDown", 3], ["Home", 0], ["ArrowUp", 0], ["PageDown", 3]];
    for (const [k, at] of moves) {
      expect(key(listbox, k), k).toBe(true);
      expect(active(), `${k} -> ${at}`).toBe(threads[at].id);
    }
    expect(row(3).getAttribute("aria-posinset")).toBe("4");
    expect(row(3).getAttribute("aria-setsize")).toBe("4");
    expect(p.onOpen).not.toHaveBeenCalled();
    key(listbox, "ArrowUp");
    expect(key(listbox, "Enter")).toBe(true);
    expect(p.onOpen).toHaveBeenCalledWith(threads[2], true);
  });

  it("Shift with the arrows extends and shrinks the selection, Ctrl+Space toggles, and the open one follows the row", async () => {
    vi.useFakeTimers();
    const drafts = singleThreads([1, 2, 3, 4, 5].map((n) => summary(n, { draft: n === 5 })));
    const opened: string[] = [];
    let selection: ReadonlySet<string> = new Set();
    function Owner() {
      const [sel, setSel] = useState<ReadonlySet<string>>(new Set());
      const [focused, setFocused] = useState<string | undefined>(undefined);
      selection = sel;
      const p = props({
        threads: drafts,
        selection: sel,
        focused,
        onSelection: setSel,
        onOpen: (c) => {
          opened.push(c.id);
          setFocused(c.id);
        },
      });
      return <MessageList {...p} />;
    }
    ui = mount(wrap(<Owner />));
    const key = (k: string, init: KeyboardEventInit = {}) =>
      act(() => {
        const listbox = ui!.el.querySelector<HTMLElement>('[data-ui="rows"]')!;
        listbox.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));
      });
    const pause = () => act(() => vi.advanceTimersByTimeAsync(FOLLOW_DELAY_MS + 100));
    const ids = (...at: number[]) => at.map((i) => drafts[i].id).sort();

    // plain arrows: after the pause the row's conversation opens; a row passed over quickly does not
    key("ArrowDown");
    key("ArrowDown");
    await pause();
    expect(opened).toEqual([drafts[2].id]);
    // Shift: the selection grows from the row to the new one, and shrinks when the row comes back
    key("ArrowDown", { shiftKey: true });
    key("ArrowDown", { shiftKey: true });
    expect([...selection].sort()).toEqual(ids(2, 3, 4));
    key("ArrowUp", { shiftKey: true });
    expect([...selection].sort()).toEqual(ids(2, 3));
    // Ctrl+Space takes the keyboard's row out again; nothing opens while a selection stands
    key(" ", { ctrlKey: true });
    expect([...selection].sort()).toEqual(ids(2));
    key("ArrowDown");
    await pause();
    expect(opened).toEqual([drafts[2].id]);
    // a draft is not opened by passing over it (that would start the composer)
    act(() => ui!.root.render(wrap(<div />)));
    act(() => ui!.root.render(wrap(<Owner />)));
    opened.length = 0;
    const at = drafts.findIndex((c) => c.messages.some((m) => m.draft));
    expect([0, drafts.length - 1]).toContain(at);
    key("ArrowDown");
    key(at === 0 ? "Home" : "End");
    await pause();
    expect(opened).toEqual([]);
    key(at === 0 ? "ArrowDown" : "ArrowUp");
    await pause();
    expect(opened).toEqual([drafts[at === 0 ? 1 : drafts.length - 2].id]);
  });

  it("a conversation that opens after the keyboard's row moved on leaves the row where the keys put it", async () => {
    vi.useFakeTimers();
    let setFocusedLater: ((id: string) => void) | undefined;
    function Owner() {
      const [focused, setFocused] = useState<string | undefined>(undefined);
      setFocusedLater = setFocused;
      return <MessageList {...props({ focused, onOpen: (c) => setTimeout(() => setFocusedLater!(c.id), 50) })} />;
    }
    ui = mount(wrap(<Owner />));
    const listbox = ui.el.querySelector<HTMLElement>('[data-ui="rows"]')!;
    const key = (k: string) =>
      act(() => {
        listbox.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
      });
    const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
    const active = () => listbox.querySelector<HTMLElement>('[aria-current="true"]')?.dataset.id;
    key("ArrowDown");
    await wait(FOLLOW_DELAY_MS + 10); // row 1 is being opened
    key("ArrowDown");
    key("ArrowDown");
    await wait(100); // row 1 is open now
    expect(active()).toBe(threads[3].id);
    // a conversation opened from elsewhere (J, K, the reader) still takes the row with it
    act(() => setFocusedLater!(threads[0].id));
    expect(active()).toBe(threads[0].id);
  });

  it.each([
    ["a folder with an archive, the selection read", "inbox", true, false, [1, 2], ["Archive", "Delete", "Mark as spam", "Mark as unread", "Flag"], true],
    ["all inboxes, junk-like kind, one unread and all flagged", "junk", true, true, [3, 4], ["Archive", "Delete", "Not spam", "Mark as read", "Remove flag"], false],
  ] as const)("the selection toolbar in %s", (_, folderKind, hasArchive, allInboxes, picked, labels, move) => {
    const marked = singleThreads([1, 2, 3, 4].map((n) => summary(n, { seen: n !== 3, flagged: n > 2 })));
    const onBulk = vi.fn();
    const p = props({
      threads: marked,
      folderKind,
      hasArchive,
      accounts: allInboxes ? [] : undefined,
      folders: [{ path: "Work", name: "Work", delimiter: "/", unseen: 0, selectable: true }],
      selection: new Set(marked.filter((c) => (picked as readonly number[]).includes(c.latest.uid)).map((c) => c.id)),
      onBulk,
    });
    ui = mount(wrap(<MessageList {...p} />));
    const bar = ui.el.querySelector('[role="toolbar"]')!;
    expect([...bar.querySelectorAll("button")].map((b) => b.getAttribute("aria-label"))).toEqual(["Clear selection", ...labels]);
    expect(bar.querySelector("select") !== null).toBe(move);
    click(bar.querySelector(`[aria-label="${labels[3]}"]`));
    click(bar.querySelector(`[aria-label="${labels[4]}"]`));
    expect(onBulk.mock.calls).toEqual([[{ kind: "seen", value: !move }], [{ kind: "flagged", value: move }]]);
  });

  it("tells the selection's state from the conversations as they are now, also after the list changed", () => {
    const list = (unread: number[]) => singleThreads([1, 2, 3, 4].map((n) => summary(n, { seen: !unread.includes(n) })));
    const before = list([]);
    const selection = new Set([before[1].id, before[2].id]);
    const p = props({ threads: before, selection, onBulk: vi.fn() });
    ui = mount(wrap(<MessageList {...p} />));
    const labels = () => [...ui!.el.querySelectorAll('[role="toolbar"] button')].map((b) => b.getAttribute("aria-label"));
    expect(labels()).toContain("Mark as unread");
    // one of them unread again, and a page of older ones below
    const after = RowList.from(list([3])).concat(singleThreads([0].map((n) => summary(n))));
    act(() => ui!.root.render(wrap(<MessageList {...p} threads={after} />)));
    expect(labels()).toContain("Mark as read");
    // a selected conversation that moved is found where it is now
    act(() => ui!.root.render(wrap(<MessageList {...p} threads={RowList.from([...after].reverse())} />)));
    expect(labels()).toContain("Mark as read");
  });

  it("submits the search as typed and ends it with Escape", () => {
    const p = props({ searching: true });
    ui = mount(wrap(<MessageList {...p} />));
    const input = ui.el.querySelector<HTMLInputElement>('[aria-label="Search"]')!;
    act(() => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    act(() => {
      ui!.el.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
    expect((p.onSearch as ReturnType<typeof vi.fn>).mock.calls).toEqual([[""], [""]]);
  });

  it("clamps the column resizer to its bounds and moves it by 16 with the arrow keys", () => {
    const onChange = vi.fn();
    ui = mount(<ColumnResizer label="Seitenleiste" width={350} min={216} max={360} onChange={onChange} />);
    const sep = ui.el.querySelector('[role="separator"]')!;
    act(() => {
      sep.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
      sep.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true }));
    });
    expect(onChange.mock.calls).toEqual([[360], [334]]);
  });
});

describe("reader pane", () => {
  it("shows the first, a bar for the hidden middle, the last two, and loads the expanded ones", () => {
    const messages = [1, 2, 3, 4, 5, 6].map((n) => summary(n, { subject: n === 1 ? "Plan" : "Re: Plan", from: anna, seen: n !== 2 }));
    const thread = buildThreads(messages)[0];
    expect(thread.messages).toHaveLength(6);
    const onLoad = vi.fn();
    ui = mount(wrap(<ReaderPane thread={thread} selectedCount={0} details={{}} folders={[]} folderKind="inbox" onLoad={onLoad} />));
    expect(onLoad.mock.calls.map((c) => c[0].uid)).toEqual([2, 6]);
    const cards = [...ui.el.querySelectorAll("article")].map((a) => a.getAttribute("data-key")!.split("\u0001")[2]);
    expect(cards).toEqual(["1", "2", "5", "6"]);
    const bar = [...ui.el.querySelectorAll("button")].find((b) => b.textContent === "2 older messages")!;
    click(bar);
    expect(ui.el.querySelectorAll("article")).toHaveLength(6);
  });

  const detailOf = (m: MessageSummary, over: Partial<MessageDetail> = {}): MessageDetail => ({
    ...m,
    bcc: [],
    replyTo: [],
    hasRemoteContent: false,
    attachments: [],
    ...over,
  });
  const inFolders: Folder[] = ["INBOX", "Archiv", "Spam"].map((path) => ({ path, name: path, delimiter: "/", unseen: 0, selectable: true }));

  it.each([
    ["an inbox with an archive, all read", "inbox", true, 0, false, ["Archive", "Delete", "Mark as spam", "Mark as unread", "Flag"], false],
    ["junk without an archive, unread and flagged", "junk", false, 1, true, ["Delete", "Not spam", "Mark as read", "Remove flag"], true],
    ["the archive itself", "archive", true, 0, false, ["Delete", "Mark as spam", "Mark as unread", "Flag"], false],
  ] as const)("the toolbar in %s", (_, folderKind, hasArchive, unread, flagged, labels, seenValue) => {
    const m = summary(1, { flagged, seen: unread === 0 });
    const thread: Thread = { id: messageKey(m), messages: [m], latest: m, unread, flagged, hasAttachments: false };
    const onBulk = vi.fn();
    const onReply = vi.fn();
    const key = messageKey(m);
    const render = (details: Record<string, MessageDetail | { loading: true }>) =>
      wrap(
        <ReaderPane thread={thread} selectedCount={0} details={details} folders={inFolders} folderKind={folderKind} hasArchive={hasArchive}
          onLoad={vi.fn()} onBulk={onBulk} onReply={onReply} onForward={vi.fn()} onPrint={vi.fn()} />,
      );
    ui = mount(render({ [key]: { loading: true } }));
    const bar = ui.el.querySelector('[role="toolbar"]')!;
    const named = [...bar.querySelectorAll("button")].map((b) => b.getAttribute("aria-label"));
    expect(named).toEqual(["Reply", "Reply all", "Forward", ...labels, "Print"]);
    expect([...bar.querySelectorAll("option")].map((o) => o.value)).toEqual(["", "Archiv", "Spam"]); // not INBOX
    click(bar.querySelector('[aria-label="Reply"]'));
    expect(onReply).not.toHaveBeenCalled(); // nothing until the latest detail is there
    act(() => ui!.root.render(render({ [key]: detailOf(m) })));
    click(bar.querySelector('[aria-label="Reply all"]'));
    expect(onReply).toHaveBeenCalledWith(detailOf(m), true);
    click(bar.querySelector(`[aria-label="${labels[labels.length - 2]}"]`));
    click(bar.querySelector(`[aria-label="${labels[labels.length - 1]}"]`));
    expect(onBulk.mock.calls).toEqual([[{ kind: "seen", value: seenValue }], [{ kind: "flagged", value: !flagged }]]);
    expect(bar.querySelector("[aria-pressed]")?.getAttribute("aria-pressed")).toBe(String(flagged));
  });

  it("a single message has no toggle and no buttons under its body; remote content waits for the user; a failure is asked again", () => {
    const one = summary(1, { from: anna });
    const single: Thread = { id: messageKey(one), messages: [one], latest: one, unread: 0, flagged: false, hasAttachments: false };
    const html = '<p>Hi</p><img src="https://x.de/t.gif">';
    const pane = (thread: Thread, details: Record<string, MessageDetail | { error: string }>, onLoad = vi.fn()) =>
      wrap(<ReaderPane thread={thread} selectedCount={0} details={details} folders={[]} folderKind="inbox" onLoad={onLoad}
        onReply={vi.fn()} onForward={vi.fn()} />);
    ui = mount(pane(single, { [messageKey(one)]: detailOf(one, { html, hasRemoteContent: true }) }));
    expect(ui.el.querySelector('[aria-expanded]')).toBeNull();
    expect(ui.el.querySelector("article button")).not.toBeNull(); // only the remote-content button
    expect(ui.el.querySelector("iframe")!.getAttribute("srcdoc")).toContain("img-src data:;");
    click([...ui.el.querySelectorAll("button")].find((b) => b.textContent === "Load remote content"));
    expect(ui.el.textContent).not.toContain("Remote content was blocked");
    expect(ui.el.querySelector("iframe")!.getAttribute("srcdoc")).toContain("img-src data: https: http:;");
    expect(ui.el.querySelectorAll("article button")).toHaveLength(0);
    ui.unmount();

    const two = summary(2, { from: anna });
    const pair: Thread = { id: messageKey(two), messages: [one, two], latest: two, unread: 0, flagged: false, hasAttachments: false };
    const onLoad = vi.fn();
    ui = mount(pane(pair, { [messageKey(two)]: { error: "Unknown error." } }, onLoad));
    expect(ui.el.textContent).toContain("Unknown error.");
    const head = ui.el.querySelectorAll('[aria-expanded="true"]')[0];
    click(head);
    click(head);
    expect(onLoad.mock.calls.map((c) => c[0].uid)).toEqual([2, 2]);
  });

  it("without a conversation shows the selection count or the hint", () => {
    ui = mount(wrap(<ReaderPane thread={undefined} selectedCount={3} details={{}} folders={[]} folderKind="inbox" onLoad={vi.fn()} />));
    expect(ui.el.textContent).toBe("3 selected");
  });
});

describe("message frame", () => {
  it("runs nothing, blocks remote content until allowed, and opens every link outside", () => {
    ui = mount(<MessageFrame html={'<a href="https://x.de" target="_self">x</a><script>alert(1)</script>'} allowRemote={false} title="Hi" />);
    const frame = ui.el.querySelector("iframe")!;
    // neither scripts nor the page's origin
    expect(frame.getAttribute("sandbox")).toBe(FRAME_SANDBOX);
    expect(FRAME_SANDBOX).toBe("allow-popups");
    expect(frame.getAttribute("title")).toBe("Hi");
    const doc = frame.getAttribute("srcdoc")!;
    expect(doc).toContain("img-src data:; font-src data:; media-src data:; form-action 'none'");
    expect(doc).toContain('<base target="_blank">');
    expect(doc).not.toContain("_self");
    expect(frameDocument("", true)).toContain("img-src data: https: http:;");
  });

  it.each([
    ['<A HREF="x" TARGET=_top>', '<A HREF="x">'],
    ["<a target='_self' href=x>", "<a href=x>"],
    ['<abbr target="x">', '<abbr target="x">'],
    ['<a title="1 > 0" target="_self" href=x>1', '<a title="1 > 0" href=x>1'],
    ['<a title=" target=_top" href=x target=_top>', '<a title=" target=_top" href=x>'],
    ['<a target="_blank" TARGET=_self href="x">', '<a href="x">'],
    ['<a target href=x>a</a> <a data-target="m" href=y>b</a>', '<a href=x>a</a> <a data-target="m" href=y>b</a>'],
  ])("drops the target of %s", (html, out) => expect(dropLinkTargets(html)).toBe(out));

  it.each([
    ["see https://x.de/a.", ["see ", "[https://x.de/a]", "."]],
    ["(http://x.de/b)", ["(", "[http://x.de/b]", ")"]],
    ["https:// nothing", ["https:// nothing"]],
    ["HTTPS://X.DE", ["HTTPS://X.DE"]],
    ["a https://x.de?q=1&r=2! b", ["a ", "[https://x.de?q=1&r=2]", "! b"]],
  ])("links in %j", (text, parts) => {
    expect(splitLinks(text).map((p) => (p.link ? `[${p.text}]` : p.text))).toEqual(parts);
  });
});
