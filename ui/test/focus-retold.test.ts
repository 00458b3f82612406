// The window back in focus: the focused control is focused anew so that a screen reader reads it, text fields
// are left as they are.
import { afterEach, describe, expect, it } from "vitest";
import { installFocusRetold } from "../src/shared/focusWrap";

describe("the focus told again when the window returns", () => {
  let remove: (() => void) | undefined;
  afterEach(() => {
    remove?.();
    document.body.innerHTML = "";
  });

  it.each([
    ["a button", "<button>Konto</button>", true],
    ["a focusable container", '<div role="list" tabindex="0" aria-label="Posteingang"></div>', true],
    ["a text field", "<input aria-label=An>", false],
    ["a text area", "<textarea></textarea>", false],
    ["a select", "<select><option>x</option></select>", false],
    ["edited content", '<div contenteditable="true" tabindex="0"></div>', false],
  ])("%s", (_, html, told) => {
    document.body.innerHTML = html;
    const el = document.body.firstElementChild as HTMLElement;
    el.focus();
    const events: string[] = [];
    for (const type of ["blur", "focus"]) el.addEventListener(type, () => events.push(type));
    remove = installFocusRetold();
    // a focus event of an element reaches the window's listeners too, and must not be answered
    el.dispatchEvent(new FocusEvent("focus"));
    events.length = 0;
    window.dispatchEvent(new FocusEvent("focus"));
    expect(events).toEqual(told ? ["blur", "focus"] : []);
    expect(document.activeElement).toBe(el);
  });
});
