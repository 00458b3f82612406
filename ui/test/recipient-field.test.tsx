import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Contact } from "../src/lib/model";
import { BLUR_ADD_DELAY_MS, RecipientField, SUGGEST_DELAY_MS } from "../src/compose/RecipientField";
import { click, mount, type, type Mounted } from "./screen-helpers";
import { shell } from "./shell-double";

// The field's delays run on fake timers: the tests move the clock themselves.
let ui: Mounted | undefined;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});
afterEach(() => {
  ui?.unmount();
  vi.useRealTimers();
});

interface HarnessProps {
  initial: string[];
  onChange: (v: string[]) => void;
  onOuterKey: () => void;
}

function Harness({ initial, onChange, onOuterKey }: HarnessProps) {
  const [value, setValue] = useState(initial);
  return (
    <div onKeyDown={onOuterKey}>
      <RecipientField
        id="c-to"
        label="An"
        value={value}
        onChange={(v) => {
          onChange(v);
          setValue(v);
        }}
      />
    </div>
  );
}

function field(initial: string[] = []) {
  const onChange = vi.fn<(v: string[]) => void>();
  const outer = vi.fn();
  ui = mount(<Harness initial={initial} onChange={onChange} onOuterKey={outer} />);
  const el = ui.el;
  const input = el.querySelector<HTMLInputElement>("#c-to")!;
  const chips = () => [...el.querySelectorAll("[title]")].map((c) => c.getAttribute("title"));
  const options = () => [...el.querySelectorAll('[role="option"]')];
  return { el, input, onChange, chips, options, outer };
}

function key(target: Element, k: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(e);
  });
  return e;
}

function paste(target: Element, text: string): Event {
  const e = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(e, "clipboardData", { value: { getData: (kind: string) => (kind === "text/plain" ? text : "") } });
  act(() => {
    target.dispatchEvent(e);
  });
  return e;
}

const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));
// lets the field react to a settled call while the clock is faked
const settled = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(0);
  });
const contact = (address: string, name?: string): Contact => ({ address, name, count: 1, lastUsed: 0 });

describe("entering recipients", () => {
  it("a typed comma or semicolon ends the entry; a lone separator changes nothing", () => {
    const f = field();
    type(f.input, ",");
    expect(f.onChange).not.toHaveBeenCalled();
    type(f.input, "a@x.de,");
    type(f.input, "Bo <bo@y.de>;");
    expect(f.chips()).toEqual(["a@x.de", "Bo <bo@y.de>"]);
    expect(f.input.value).toBe("");
    // even inside an opening quote: a name with a comma only arrives by paste or suggestion
    type(f.input, '"Berg,');
    expect(f.chips()).toEqual(["a@x.de", "Bo <bo@y.de>", '"Berg']);
    expect(f.el.querySelector('[title="\\"Berg"]')!.getAttribute("data-invalid")).toBe("true");
    expect(f.el.querySelector('[title="a@x.de"]')!.getAttribute("data-invalid")).toBeNull();
  });

  it("Enter adds the text and is swallowed; Tab adds it and still moves on", () => {
    const f = field();
    type(f.input, "a@x.de");
    expect(key(f.input, "Enter").defaultPrevented).toBe(true);
    type(f.input, "b@y.de");
    expect(key(f.input, "Tab").defaultPrevented).toBe(false);
    expect(f.chips()).toEqual(["a@x.de", "b@y.de"]);
    // blank text: Enter is left alone
    expect(key(f.input, "Enter").defaultPrevented).toBe(false);
  });

  it("pasting a list splits it at separators and line breaks, after the typed text", () => {
    const f = field();
    type(f.input, "Anna ");
    const e = paste(f.input, '<anna@x.de>\r\n"Berg, Bo" <bo@x.de>; c@z.de\n');
    expect(e.defaultPrevented).toBe(true);
    expect(f.chips()).toEqual(["Anna <anna@x.de>", '"Berg, Bo" <bo@x.de>', "c@z.de"]);
    expect(f.el.querySelector('[title="\\"Berg, Bo\\" <bo@x.de>"]')!.textContent).toBe("Berg, Bo");
    // a single address is pasted into the input as usual
    expect(paste(f.input, "d@w.de").defaultPrevented).toBe(false);
    expect(f.chips()).toHaveLength(3);
  });

  it("never adds an address that is already chosen, in any letter case, nor twice from one paste", () => {
    const f = field(["Anna <Anna@X.de>"]);
    type(f.input, "anna@x.de,");
    expect(f.onChange).toHaveBeenLastCalledWith(["Anna <Anna@X.de>"]);
    paste(f.input, "ANNA@x.de\nb@y.de\nB@Y.de");
    expect(f.chips()).toEqual(["Anna <Anna@X.de>", "b@y.de"]);
  });

  it("Backspace in the empty input removes the last chip, with text it edits the text; × removes one chip", () => {
    const f = field(["a@x.de", "b@y.de", "c@z.de"]);
    type(f.input, "x");
    key(f.input, "Backspace");
    expect(f.chips()).toHaveLength(3);
    type(f.input, "");
    key(f.input, "Backspace");
    expect(f.chips()).toEqual(["a@x.de", "b@y.de"]);
    click(f.el.querySelector('[aria-label="Entfernen: a@x.de"]'));
    expect(f.chips()).toEqual(["b@y.de"]);
  });

  it("leaving the field turns a half-typed text into a chip, marked invalid", () => {
    const f = field();
    type(f.input, "anna@x");
    act(() => {
      f.input.dispatchEvent(new FocusEvent("focusout", { bubbles: true }));
    });
    advance(BLUR_ADD_DELAY_MS - 1);
    expect(f.chips()).toEqual([]);
    advance(1);
    expect(f.chips()).toEqual(["anna@x"]);
    expect(f.el.querySelector('[title="anna@x"]')!.getAttribute("data-invalid")).toBe("true");
    expect(f.input.value).toBe("");
  });
});

describe("suggestions", () => {
  it("offers the address book's matches minus chosen ones; arrows wrap; Enter picks even after a full address", async () => {
    const f = field(["bo@y.de"]);
    type(f.input, "  an ");
    advance(SUGGEST_DELAY_MS);
    const call = shell.next("contacts_suggest");
    expect(call.args).toEqual({ query: "an" });
    call.resolve([contact("anna@x.de", "Berg, Anna"), contact("bo@y.de"), contact("ann@z.de")]);
    await settled();
    expect(f.options().map((o) => o.textContent?.slice(2))).toEqual(["Berg, Annaanna@x.de", "ann@z.de"]);
    expect(f.input.getAttribute("aria-expanded")).toBe("true");
    expect(f.options()[0].getAttribute("aria-selected")).toBe("true");
    expect(key(f.input, "ArrowUp").defaultPrevented).toBe(true);
    expect(f.options()[1].getAttribute("aria-selected")).toBe("true");
    key(f.input, "ArrowDown");
    expect(f.options()[0].getAttribute("aria-selected")).toBe("true");
    type(f.input, "ann@z.de");
    advance(SUGGEST_DELAY_MS);
    shell.next("contacts_suggest").resolve([contact("anna@x.de", "Berg, Anna")]);
    await settled();
    key(f.input, "Enter");
    expect(f.chips()).toEqual(["bo@y.de", '"Berg, Anna" <anna@x.de>']);
    expect(f.options()).toHaveLength(0);
    expect(f.input.getAttribute("aria-expanded")).toBe("false");
  });

  it("ignores an answer that arrives after the text changed, and clears at once for a blank text", async () => {
    const f = field();
    type(f.input, "a");
    advance(SUGGEST_DELAY_MS);
    const first = shell.next("contacts_suggest");
    type(f.input, "an");
    first.resolve([contact("old@x.de")]);
    await settled();
    expect(f.options()).toHaveLength(0);
    advance(SUGGEST_DELAY_MS);
    shell.next("contacts_suggest").resolve([contact("anna@x.de")]);
    await settled();
    expect(f.options()).toHaveLength(1);
    type(f.input, " ");
    expect(f.options()).toHaveLength(0);
    advance(SUGGEST_DELAY_MS);
    expect(shell.pending("contacts_suggest")).toHaveLength(0);
  });

  it("a click picks a suggestion; Escape hides them without reaching the dialog", async () => {
    const f = field();
    const { outer } = f;
    type(f.input, "an");
    advance(SUGGEST_DELAY_MS);
    shell.next("contacts_suggest").resolve([contact("anna@x.de"), contact("ann@z.de", "Ann")]);
    await settled();
    key(f.input, "Escape");
    expect(f.options()).toHaveLength(0);
    expect(outer).not.toHaveBeenCalled();
    // without suggestions Escape goes up as usual
    key(f.input, "Escape");
    expect(outer).toHaveBeenCalledTimes(1);
    type(f.input, "ann");
    advance(SUGGEST_DELAY_MS);
    shell.next("contacts_suggest").resolve([contact("anna@x.de"), contact("ann@z.de", "Ann")]);
    await settled();
    click(f.options()[1]);
    expect(f.chips()).toEqual(["Ann <ann@z.de>"]);
  });
});

describe("Tab and Enter with suggestions on screen", () => {
  // Suggestions are shown for "bo"; the user then types on to a full address. Keys pressed before the address
  // book has answered the new text add what was typed; once it has answered they pick the highlighted match.
  const cases: { name: string; keys: string[]; answer?: Contact[]; chips: string[] }[] = [
    { name: "Tab before the answer to the new text", keys: ["Tab"], chips: ["bob@quenlor.test"] },
    { name: "Enter before the answer to the new text", keys: ["Enter"], chips: ["bob@quenlor.test"] },
    {
      name: "an answer with no match for the new text",
      keys: ["Tab"],
      answer: [],
      chips: ["bob@quenlor.test"],
    },
    {
      name: "Enter on the match the user moved to",
      keys: ["ArrowDown", "Enter"],
      answer: [contact("bob@quenlor.test", "Bob"), contact("bob@quenlor.test.example", "Bob Zwei")],
      chips: ["Bob Zwei <bob@quenlor.test.example>"],
    },
    {
      name: "Tab on the first match",
      keys: ["Tab"],
      answer: [contact("bob@quenlor.test", "Bob")],
      chips: ["Bob <bob@quenlor.test>"],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const f = field();
      type(f.input, "bo");
      advance(SUGGEST_DELAY_MS);
      shell.next("contacts_suggest").resolve([contact("bo@example.org", "Bo Kern")]);
      await settled();
      expect(f.options()).toHaveLength(1);
      type(f.input, "bob@quenlor.test");
      // the list of the earlier text is no longer offered
      expect(f.input.getAttribute("aria-expanded")).toBe("false");
      if (c.answer) {
        advance(SUGGEST_DELAY_MS);
        shell.next("contacts_suggest").resolve(c.answer);
        await settled();
      }
      for (const k of c.keys) key(f.input, k);
      expect(f.chips()).toEqual(c.chips);
      expect(f.input.value).toBe("");
      // nothing else is added later, when the focus leaves or an answer still comes in
      advance(BLUR_ADD_DELAY_MS + SUGGEST_DELAY_MS);
      for (const call of shell.pending("contacts_suggest")) call.resolve([contact("bo@example.org", "Bo Kern")]);
      await settled();
      expect(f.chips()).toEqual(c.chips);
    });
  }
});
