// What assistive technology learns from the message list: each row's name in the interface's language, the
// row's own selection button, and where the keyboard focus goes when the search field lets go of it.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TEXTS_DE, TEXTS_EN, type Texts } from "../src/lib/texts";
import { buildThreads, singleThreads } from "../src/lib/threads";
import { formatListDate } from "../src/lib/format";
import { MessageList, type MessageListHandle } from "../src/mail/MessageList";
import { TextsContext } from "../src/shared/useTexts";
import { summary } from "./fixtures";
import { listProps, mount, type Mounted } from "./screen-helpers";

let ui: Mounted | undefined;
afterEach(() => {
  ui?.unmount();
  ui = undefined;
});

const LANGUAGES: [string, Texts, string][] = [
  ["German", TEXTS_DE, "de-DE"],
  ["English", TEXTS_EN, "en-GB"],
];


// A five-message conversation (read, plain) and three single messages, each with one mark of its own.
const elias = { name: "Elias Weber", address: "elias@x.de" };
const conversation = [1, 2, 3, 4, 5].map((n) =>
  summary(n, {
    from: { name: `P${n} Muster`, address: `p${n}@x.de` },
    subject: n === 1 ? "Planung" : "Re: Planung",
    messageId: `<p${n}@x>`,
    references: n === 1 ? [] : ["<p1@x>"],
    inReplyTo: n === 1 ? undefined : `<p${n - 1}@x>`,
  }),
);
const unread = summary(11, { from: elias, subject: "Ihre Bestellung", seen: false, messageId: "<u@x>" });
const flagged = summary(12, { from: elias, subject: "Vertrag", flagged: true, messageId: "<f@x>" });
const attachment = summary(13, { from: elias, subject: "Rechnung", hasAttachments: true, messageId: "<a@x>" });

describe("list rows for assistive technology", () => {
  it.each(LANGUAGES)("%s: each row is named with its marks, names, subject, time and count", (_, t, locale) => {
    const threads = buildThreads([...conversation, unread, flagged, attachment]);
    ui = mount(
      <TextsContext.Provider value={{ t, locale }}>
        <MessageList {...listProps({ threads, total: threads.length, locale, onBulk: vi.fn() })} />
      </TextsContext.Provider>,
    );
    const name = (subject: string) => {
      const row = [...ui!.el.querySelectorAll('[data-ui="row"]')].find((r) => r.textContent?.includes(subject));
      return row?.getAttribute("aria-label");
    };
    const at = (n: number) => formatListDate(summary(n).date, locale);
    expect(name("Ihre Bestellung")).toBe(`${t.rowUnread}, Elias Weber, Ihre Bestellung, ${at(11)}`);
    expect(name("Vertrag")).toBe(`${t.rowFlagged}, Elias Weber, Vertrag, ${at(12)}`);
    expect(name("Rechnung")).toBe(`${t.rowAttachments}, Elias Weber, Rechnung, ${at(13)}`);
    expect(name("Re: Planung")).toBe(`P3, P4, P5, Re: Planung, ${at(5)}, ${t.messages(5)}`);

    // every row's round button selects that row; "select all" is the name of no row's button
    const names = new Set([...ui.el.querySelectorAll('[data-ui="row"] button')].map((b) => b.getAttribute("aria-label")));
    expect(names).toEqual(new Set([t.selectRow, t.flag, t.unflag]));
  });

  it.each(LANGUAGES)("%s: a selected row says so first in its name, and its button is pressed", (_, t, locale) => {
    const threads = singleThreads([unread, flagged]);
    ui = mount(
      <TextsContext.Provider value={{ t, locale }}>
        <MessageList {...listProps({ threads, locale, selection: new Set([threads[0].id]) })} />
      </TextsContext.Provider>,
    );
    const rows = [...ui.el.querySelectorAll('[data-ui="row"]')];
    const pressed = rows.map((r) => r.querySelector(`button[aria-label="${t.selectRow}"]`)?.getAttribute("aria-pressed"));
    expect(pressed).toEqual(["true", "false"]);
    const at = (n: number) => formatListDate(summary(n).date, locale);
    expect(rows.map((r) => r.getAttribute("aria-label"))).toEqual([
      `${t.rowSelected}, ${t.rowFlagged}, Elias Weber, Vertrag, ${at(12)}`,
      `${t.rowUnread}, Elias Weber, Ihre Bestellung, ${at(11)}`,
    ]);
    // the name is for assistive technology only: what the row shows is unchanged
    expect(rows[0].textContent).toContain("Elias Weber");
    expect(rows[0].textContent).not.toContain(t.rowSelected);
    expect(rows[1].textContent).not.toContain(t.rowUnread);
  });
});

describe("focus in the list", () => {
  const threads = singleThreads([1, 2, 3].map((n) => summary(n)));

  it("Escape in the search field ends the search and puts the focus on the list's current row", () => {
    const p = listProps({ threads, total: 3, focused: threads[1].id, searching: true });
    ui = mount(<MessageList {...p} />);
    const search = ui.el.querySelector<HTMLInputElement>('[role="search"] input')!;
    act(() => search.focus());
    act(() => {
      search.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    });
    expect(p.onSearch).toHaveBeenCalledWith("");
    const listbox = ui.el.querySelector('[data-ui="rows"]')!;
    expect(document.activeElement).toBe(listbox);
    expect(listbox.querySelector('[aria-current="true"]')?.getAttribute("data-id")).toBe(threads[1].id);
  });

  it("asked for the focus while empty, the list holds it itself and hands it to its rows once they come", () => {
    const handle = { current: null as MessageListHandle | null };
    const p = listProps({ loading: true });
    ui = mount(<MessageList ref={handle} {...p} />);
    act(() => handle.current!.focusList());
    const column = ui.el.querySelector("section")!;
    expect(document.activeElement).toBe(column);
    act(() => ui!.root.render(<MessageList ref={handle} {...listProps({ threads, total: 3 })} />));
    expect(document.activeElement).toBe(ui.el.querySelector('[data-ui="rows"]'));
  });

  it("leaves a focus the user has moved meanwhile where it is", () => {
    const handle = { current: null as MessageListHandle | null };
    ui = mount(<MessageList ref={handle} {...listProps({ loading: true })} />);
    act(() => handle.current!.focusList());
    const search = ui.el.querySelector<HTMLInputElement>('[role="search"] input')!;
    act(() => search.focus());
    act(() => ui!.root.render(<MessageList ref={handle} {...listProps({ threads, total: 3 })} />));
    expect(document.activeElement).toBe(search);
  });
});
