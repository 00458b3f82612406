import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { signatureBlock } from "../src/lib/mailtext";
import { sanitizeHtml } from "../src/lib/sanitize";
import type { Draft, OutgoingAttachment } from "../src/lib/model";
import { breakLongWords, Composer, senderOptions, WORD_CHUNK, type CloseMode } from "../src/compose/Composer";
import { account, buttonByText, byLabel, click, flush, mount, type, type Mounted } from "./screen-helpers";
import { shell } from "./shell-double";
import { longestRun } from "./text-runs";

// The texts are German here: the composer is drawn without an App around it.
const a1 = account("a1", { name: "Mia", email: "mia@quenlor.com", signature: "Mia", aliases: [{ name: "", address: "team@quenlor.com" }] });
const a2 = account("a2", { name: "Zwei", email: "zwei@quenlor.com", signature: "" });
const a3 = account("a3", { name: "Drei", email: "drei@quenlor.com", signature: "Gruß\nDrei" });
const accounts = [a1, a2, a3];

function draft(over: Partial<Draft> = {}): Draft {
  return {
    id: "d1",
    accountId: "a1",
    from: "mia@quenlor.com",
    to: [],
    cc: [],
    bcc: [],
    subject: "",
    html: `<div><br></div><br>${signatureBlock("Mia")}`,
    attachments: [],
    updatedAt: 1,
    inReplyTo: "<m@x.de>",
    ...over,
  };
}

let ui: Mounted | undefined;
let exec: ReturnType<typeof vi.fn>;
beforeEach(() => {
  exec = vi.fn(() => true);
  (document as unknown as { execCommand: unknown }).execCommand = exec;
});
afterEach(() => {
  ui?.unmount();
  ui = undefined;
  delete (document as unknown as { execCommand?: unknown }).execCommand;
  vi.useRealTimers();
});

function open(d: Draft = draft()) {
  // a composer left mounted would keep its autosave interval running into the later tests
  ui?.unmount();
  const onClose = vi.fn<(d: Draft, mode: CloseMode) => void>();
  const onSend = vi.fn<(d: Draft) => void>();
  ui = mount(<Composer accounts={accounts} draft={d} onClose={onClose} onSend={onSend} />);
  const el = ui.el;
  const editor = el.querySelector<HTMLElement>('[role="textbox"]')!;
  const status = () => el.querySelector('[data-ui="composer-status"]')!.textContent;
  const closed = () => onClose.mock.calls.at(-1);
  return { el, editor, onClose, onSend, status, closed };
}

function key(target: Element, k: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(e);
  });
  return e;
}

function input(editor: HTMLElement, html: string) {
  act(() => {
    editor.innerHTML = html;
    editor.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function addTo(el: HTMLElement, id: string, text: string) {
  type(el.querySelector<HTMLInputElement>(`#${id}`)!, `${text},`);
}

const file = (filename: string, size: number): OutgoingAttachment => ({ filename, size, path: `/tmp/${filename}` });

describe("opening", () => {
  it("a new message: focus in To, Cc and Bcc hidden until asked for, the editor's HTML sanitised", () => {
    const c = open(draft({ html: '<div>Hi<script>alert(1)</script><img src=x onerror="alert(2)"></div>' }));
    expect(document.activeElement?.id).toBe("c-to");
    expect(c.el.querySelector("h2")!.textContent).toBe("Neue Nachricht");
    expect(c.editor.innerHTML).not.toMatch(/script|onerror/);
    expect(c.editor.textContent).toBe("Hi");
    expect(c.el.querySelector("#c-cc")).toBeNull();
    type(c.el.querySelector<HTMLInputElement>("#c-subject")!, "Angebot");
    click(buttonByText(c.el, "Cc / Bcc"));
    expect(c.el.querySelector("#c-cc")).not.toBeNull();
    expect(c.el.querySelector("#c-bcc")).not.toBeNull();
    expect(buttonByText(c.el, "Cc / Bcc")).toBeUndefined();
    // the button that went hands the focus to the field it showed; the subject typed before stays
    expect(document.activeElement?.id).toBe("c-cc");
    expect(c.el.querySelector<HTMLInputElement>("#c-subject")!.value).toBe("Angebot");
  });

  it("a reply: the caret at the very start of the editor, above the quote; a Bcc shows both rows", () => {
    const c = open(draft({ to: ["anna@x.de"], subject: "Re: Plan", bcc: ["b@y.de"], html: "<div><br></div><blockquote>old</blockquote>" }));
    expect(document.activeElement).toBe(c.editor);
    const range = window.getSelection()!.getRangeAt(0);
    expect([range.startContainer, range.startOffset, range.collapsed]).toEqual([c.editor, 0, true]);
    expect(c.el.querySelector("h2")!.textContent).toBe("Re: Plan");
    expect(c.el.querySelector("#c-cc")).not.toBeNull();
  });
});

describe("long unbroken words", () => {
  it("get a break opportunity every hundred characters; text with blanks, surrogate pairs and the text itself stay", () => {
    const host = document.createElement("div");
    const word = "x".repeat(1050);
    const emoji = "\u{1F600}".repeat(120);
    host.innerHTML = `<div>${word}</div><p>kurz und gut ${"a".repeat(99)} ende</p><div>${emoji}</div>`;
    breakLongWords(host);
    expect(host.textContent).toBe(`${word}kurz und gut ${"a".repeat(99)} ende${emoji}`);
    expect(host.querySelector("p")!.querySelector("wbr")).toBeNull();
    for (const piece of Array.from(host.querySelectorAll("div")[1].childNodes))
      if (piece.nodeType === Node.TEXT_NODE) expect((piece as Text).data.startsWith("\uDE00")).toBe(false);
    expect(longestRun(host)).toBeLessThanOrEqual(WORD_CHUNK);
  });

  it("in a draft reach the editor broken up, and sending cleans the break opportunities away", () => {
    const c = open(draft({ to: ["a@b.de"], html: `<div>${"y".repeat(25_000)}<br></div>` }));
    expect(c.editor.textContent).toBe("y".repeat(25_000));
    expect(longestRun(c.editor)).toBeLessThanOrEqual(WORD_CHUNK);
    key(c.editor, "Enter", { ctrlKey: true });
    const sent = c.onSend.mock.calls[0][0];
    expect(sanitizeHtml(sent.html)).toBe(`<div>${"y".repeat(25_000)}<br></div>`);
  });
});

describe("closing", () => {
  it("without a change reports unchanged with the draft as it stands; Escape closes too", () => {
    const d = draft({ to: ["anna@x.de"], serverRef: { accountId: "a1", folder: "Drafts", uid: 3 } });
    const c = open(d);
    click(byLabel(c.el, "Schließen (als Entwurf speichern)"));
    const [sent, mode] = c.closed()!;
    expect(mode).toBe("unchanged");
    // keys the composer does not edit pass through; html is the editor's, updatedAt the present
    expect(sent).toMatchObject({ id: "d1", inReplyTo: "<m@x.de>", serverRef: d.serverRef, to: ["anna@x.de"], html: c.editor.innerHTML });
    expect(sent.updatedAt).toBeGreaterThan(1);
    key(c.editor, "Escape");
    expect(c.onClose).toHaveBeenCalledTimes(2);
  });

  it("one keystroke in the editor, a subject or a recipient makes it a save", () => {
    for (const change of [
      (c: ReturnType<typeof open>) => input(c.editor, "<div>x</div>"),
      (c: ReturnType<typeof open>) => type(c.el.querySelector<HTMLInputElement>("#c-subject")!, "S"),
      (c: ReturnType<typeof open>) => addTo(c.el, "c-to", "a@x.de"),
    ]) {
      const c = open();
      change(c);
      key(c.editor, "Escape");
      expect(c.closed()![1]).toBe("save");
      ui!.unmount();
      ui = undefined;
    }
  });

  it("Escape with the link form open only closes the form; the discard button discards at once", () => {
    const c = open();
    click(byLabel(c.el, "Link"));
    const field = byLabel(c.el, "Adresse des Links") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    key(field, "Escape");
    expect(c.el.querySelector('[aria-label="Adresse des Links"]')).toBeNull();
    expect(c.onClose).not.toHaveBeenCalled();
    click(byLabel(c.el, "Entwurf verwerfen"));
    expect(c.closed()![1]).toBe("discard");
  });
});

describe("sending", () => {
  it("goes ahead with only a valid Bcc, by button or Ctrl+Enter, once", () => {
    const c = open(draft({ bcc: ["b@y.de"] }));
    key(c.editor, "Enter", { ctrlKey: true });
    expect(c.onSend).toHaveBeenCalledTimes(1);
    expect(c.onSend.mock.calls[0][0].bcc).toEqual(["b@y.de"]);
    const button = buttonByText(c.el, "Senden")!;
    expect(button.disabled).toBe(true);
    key(c.editor, "Enter", { metaKey: true });
    expect(c.onSend).toHaveBeenCalledTimes(1);
  });

  it("stops without recipients or at the first invalid one, and the text stays until the next attempt", () => {
    const c = open();
    click(buttonByText(c.el, "Senden"));
    expect(c.status()).toBe("Bitte mindestens einen Empfänger angeben.");
    addTo(c.el, "c-to", "ok@x.de");
    click(buttonByText(c.el, "Cc / Bcc"));
    addTo(c.el, "c-cc", "Anna <anna@localhost>");
    addTo(c.el, "c-bcc", "worse");
    expect(c.status()).toBe("Bitte mindestens einen Empfänger angeben.");
    click(buttonByText(c.el, "Senden"));
    expect(c.status()).toBe("Ungültige Adresse: Anna <anna@localhost>");
    expect(c.onSend).not.toHaveBeenCalled();
    click(byLabel(c.el, "Entfernen: Anna <anna@localhost>"));
    click(byLabel(c.el, "Entfernen: worse"));
    expect(c.status()).toBe("Ungültige Adresse: Anna <anna@localhost>");
    click(buttonByText(c.el, "Senden"));
    expect(c.onSend).toHaveBeenCalledTimes(1);
  });

  it("text still typed in a recipient field counts when sending or closing, once", () => {
    const c = open(draft({ to: ["anna@x.de"] }));
    click(buttonByText(c.el, "Cc / Bcc"));
    type(c.el.querySelector<HTMLInputElement>("#c-cc")!, "bo@y");
    click(buttonByText(c.el, "Senden"));
    expect(c.status()).toBe("Ungültige Adresse: bo@y");
    type(c.el.querySelector<HTMLInputElement>("#c-bcc")!, "cy@z.de, ANNA@x.de");
    click(byLabel(c.el, "Entfernen: bo@y"));
    click(buttonByText(c.el, "Senden"));
    expect(c.onSend.mock.calls[0][0]).toMatchObject({ to: ["anna@x.de"], cc: [], bcc: ["cy@z.de", "ANNA@x.de"] });

    const d = open();
    type(d.el.querySelector<HTMLInputElement>("#c-to")!, "half@typed");
    key(d.el.querySelector<HTMLInputElement>("#c-to")!, "Escape");
    expect(d.closed()).toMatchObject([{ to: ["half@typed"] }, "save"]);
  });

  it("Ctrl+Enter in a recipient field sends what the key itself added", () => {
    const c = open();
    const to = c.el.querySelector<HTMLInputElement>("#c-to")!;
    type(to, "anna@x.de");
    key(to, "Enter", { ctrlKey: true });
    expect(c.onSend).toHaveBeenCalledTimes(1);
    expect(c.onSend.mock.calls[0][0].to).toEqual(["anna@x.de"]);
  });
});

describe("sender", () => {
  it("an account named by its address (set up without a name) is shown by its address once", () => {
    const accounts = [
      account("a1", { name: "Mia", email: "mia@quenlor.com", aliases: [{ name: "", address: "team@quenlor.com" }] }),
      account("a2", { name: "Zwei@Quenlor.com ", email: "zwei@quenlor.com", aliases: [{ name: "", address: "z@quenlor.com" }, { name: "Z", address: "zz@quenlor.com" }] }),
    ];
    expect(senderOptions(accounts).map((o) => o.label)).toEqual([
      "Mia <mia@quenlor.com>",
      "Mia <team@quenlor.com>",
      "zwei@quenlor.com",
      "z@quenlor.com",
      "Z <zz@quenlor.com>",
    ]);
  });

  it("an alias of the same account keeps the signature; another account replaces or removes it", () => {
    const c = open(draft({ html: `<div>Text</div><br>${signatureBlock("Mia")}<br><div class="vorq-quote">q</div>` }));
    const select = c.el.querySelector<HTMLSelectElement>("#c-from")!;
    expect([...select.options].map((o) => [o.value, o.text])).toEqual([
      ["a1|mia@quenlor.com", "Mia <mia@quenlor.com>"],
      ["a1|team@quenlor.com", "Mia <team@quenlor.com>"],
      ["a2|zwei@quenlor.com", "Zwei <zwei@quenlor.com>"],
      ["a3|drei@quenlor.com", "Drei <drei@quenlor.com>"],
    ]);
    expect(select.value).toBe("a1|mia@quenlor.com");
    type(select, "a1|team@quenlor.com");
    expect(c.editor.innerHTML).toContain(signatureBlock("Mia"));
    type(select, "a3|drei@quenlor.com");
    expect(c.editor.innerHTML).toBe(`<div>Text</div><br>${signatureBlock("Gruß\nDrei")}<br><div class="vorq-quote">q</div>`);
    type(select, "a2|zwei@quenlor.com");
    expect(c.editor.innerHTML).not.toContain("vorq-signature");
    key(c.editor, "Escape");
    const [d, mode] = c.closed()!;
    expect([d.accountId, d.from, mode]).toEqual(["a2", "zwei@quenlor.com", "save"]);
  });
});

describe("editor", () => {
  it("pastes plain text only, and formatting buttons keep the selection and mark the draft changed", () => {
    const c = open();
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", {
      value: { getData: (kind: string) => (kind === "text/plain" ? "plain" : "<b>rich</b>") },
    });
    act(() => {
      c.editor.dispatchEvent(paste);
    });
    expect(paste.defaultPrevented).toBe(true);
    expect(exec).toHaveBeenLastCalledWith("insertText", false, "plain");
    const down = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
    byLabel(c.el, "Fett (Strg+B)").dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
    click(byLabel(c.el, "Liste"));
    expect(exec).toHaveBeenLastCalledWith("insertUnorderedList", false, undefined);
    expect(document.activeElement).toBe(c.editor);
  });

  it.each([
    ["javascript:alert(1)", null],
    ["www.x.de", null],
    ["  MAILTO:anna@x.de ", ["insertHTML", false, '<a href="MAILTO:anna@x.de">MAILTO:anna@x.de</a>']],
    ['https://x.de/?q="<b>', ["insertHTML", false, '<a href="https://x.de/?q=%22<b>">https://x.de/?q="&lt;b></a>']],
  ])("a link to %j with nothing selected", (address, call) => {
    const c = open();
    click(byLabel(c.el, "Link"));
    const field = byLabel(c.el, "Adresse des Links") as HTMLInputElement;
    expect(field.value).toBe("https://");
    type(field, address);
    act(() => {
      field.form!.requestSubmit();
    });
    expect(c.el.querySelector('[aria-label="Adresse des Links"]')).toBeNull();
    if (call) expect(exec).toHaveBeenLastCalledWith(...call);
    else expect(exec).not.toHaveBeenCalled();
    key(c.editor, "Escape");
    expect(c.closed()![1]).toBe(call ? "save" : "unchanged");
  });

  it("a link over selected text restores that selection and makes it a link", () => {
    const c = open(draft({ html: "<div>see here</div>" }));
    const text = c.editor.querySelector("div")!.firstChild!;
    const range = document.createRange();
    range.setStart(text, 4);
    range.setEnd(text, 8);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    click(byLabel(c.el, "Link"));
    const field = byLabel(c.el, "Adresse des Links") as HTMLInputElement;
    field.focus();
    window.getSelection()!.removeAllRanges();
    type(field, "https://x.de");
    act(() => {
      field.form!.requestSubmit();
    });
    expect(exec).toHaveBeenLastCalledWith("createLink", false, "https://x.de");
    expect(window.getSelection()!.toString()).toBe("here");
  });
});

describe("attachments", () => {
  it("adds picked files, ignores an empty pick, removes one, and sums the sizes in the status line", async () => {
    const c = open();
    click(byLabel(c.el, "Anhang hinzufügen"));
    shell.next("mail_pick_attachments").resolve([]);
    await flush();
    expect(c.status()).toBe("");
    click(byLabel(c.el, "Anhang hinzufügen"));
    shell.next("mail_pick_attachments").resolve([file("a.pdf", 1024), file("b.txt", 26_214_400 - 1024)]);
    await flush();
    expect(c.status()).toBe("2 Anhänge · 25 MB");
    click(byLabel(c.el, "Anhang hinzufügen"));
    shell.next("mail_pick_attachments").resolve([file("c.bin", 1)]);
    await flush();
    expect(c.status()).toBe("Anhänge zusammen 25 MB – der Server nimmt meist höchstens 25 MB an.");
    expect(buttonByText(c.el, "Senden")!.disabled).toBe(false);
    click(byLabel(c.el, "Entfernen: a.pdf"));
    expect(c.status()).toBe("2 Anhänge · 25 MB");
    key(c.editor, "Escape");
    expect(c.closed()![0].attachments.map((a) => a.filename)).toEqual(["b.txt", "c.bin"]);
  });

  it("says the summary and the size warning through the window's announcer as they change", async () => {
    const said = () => shell.calls.filter((x) => x.command === "announce").map((x) => x.args);
    const before = said().length;
    const c = open(draft({ attachments: [file("a.pdf", 1024)] }));
    expect(said().slice(before)).toEqual([]); // the summary the composer opens with is on screen, not said
    click(byLabel(c.el, "Anhang hinzufügen"));
    shell.next("mail_pick_attachments").resolve([file("b.bin", 26_214_400)]);
    await flush();
    click(byLabel(c.el, "Entfernen: b.bin"));
    await flush();
    expect(said().slice(before)).toEqual([
      { text: "Anhänge zusammen 25 MB – der Server nimmt meist höchstens 25 MB an.", alert: true },
      { text: "1 Anhang · 1 KB", alert: false },
    ]);
    // a draft that opens above the limit is warned of at once
    const opened = said().length;
    open(draft({ attachments: [file("c.bin", 26_214_401)] }));
    await flush();
    expect(said().slice(opened)).toEqual([{ text: "Anhänge zusammen 25 MB – der Server nimmt meist höchstens 25 MB an.", alert: true }]);
  });

  it("a failed pick and an empty pick leave the draft unchanged", async () => {
    const c = open();
    click(byLabel(c.el, "Anhang hinzufügen"));
    shell.next("mail_pick_attachments").reject("dialog failed");
    await flush();
    key(c.editor, "Escape");
    expect(c.closed()![1]).toBe("unchanged");
  });

  it("follows dragged files over the window and attaches dropped ones; its subscription ends with it", async () => {
    const c = open();
    await flush();
    const overlay = () => c.el.querySelector('[data-ui="drop-overlay"]');
    act(() => shell.emit("file-drop", { phase: "enter", files: [] }));
    expect(overlay()?.textContent).toBe("Dateien hier ablegen");
    act(() => shell.emit("file-drop", { phase: "leave", files: [] }));
    expect(overlay()).toBeNull();
    act(() => shell.emit("file-drop", { phase: "enter", files: [] }));
    act(() => shell.emit("file-drop", { phase: "drop", files: [file("x.png", 2048)] }));
    expect(overlay()).toBeNull();
    expect(c.status()).toBe("1 Anhang · 2 KB");
    key(c.editor, "Escape");
    expect(c.closed()).toMatchObject([{ attachments: [file("x.png", 2048)] }, "save"]);
    ui!.unmount();
    ui = undefined;
    expect(shell.listenerCount("file-drop")).toBe(0);
  });
});

describe("autosave", () => {
  it("saves locally every three seconds once something changed, tells a failure until a save succeeds, and stops with the composer", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const c = open(draft({ to: ["anna@x.de"] }));
    act(() => vi.advanceTimersByTime(6000));
    expect(shell.pending("drafts_save_local")).toHaveLength(0);
    input(c.editor, "<div>Entwurf</div>");
    act(() => vi.advanceTimersByTime(3000));
    const first = shell.next("drafts_save_local");
    expect((first.args.draft as Draft).html).toBe("<div>Entwurf</div>");
    first.reject('{"ok":false,"error":"storage","detail":"No space left on device (os error 28)"}');
    await flush();
    expect(c.status()).toBe("Entwurf konnte nicht gespeichert werden: No space left on device (os error 28)");
    expect(c.editor.innerHTML).toBe("<div>Entwurf</div>");
    act(() => vi.advanceTimersByTime(3000));
    shell.next("drafts_save_local").resolve(null);
    await flush();
    expect(c.status()).toBe("");
    ui!.unmount();
    ui = undefined;
    act(() => vi.advanceTimersByTime(9000));
    expect(shell.calls.filter((x) => x.command === "drafts_save_local")).toHaveLength(2);
  });
});
