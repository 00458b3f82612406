// Tab from the last control goes round to the first (and Shift+Tab from the first to the last), within the open
// modal dialog or else the page: the page is the window's only content, and a focus that left it would land
// on the window itself, which a screen reader can only read as an unnamed, inactive container.

import { isEditableTarget } from "../lib/keymap";

const TABBABLE =
  'a[href], button, input:not([type="hidden"]), select, textarea, iframe, [tabindex], [contenteditable="true"], [contenteditable=""]';

/** The elements Tab stops at, in order, within `root`. */
export function tabStops(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(TABBABLE)).filter(
    (el) =>
      el.tabIndex >= 0 &&
      !(el as HTMLButtonElement).disabled &&
      !el.closest("[inert], [hidden]") &&
      el.getClientRects().length > 0,
  );
}

/** Answers Tab at the ends of the focus order; returns whether it moved the focus. */
export function wrapFocus(e: KeyboardEvent): boolean {
  if (e.key !== "Tab" || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return false;
  const root: ParentNode = document.querySelector("dialog:modal") ?? document;
  const stops = tabStops(root);
  if (stops.length === 0) return false;
  const active = document.activeElement;
  const [first, last] = [stops[0], stops[stops.length - 1]];
  const to = e.shiftKey ? (active === first ? last : undefined) : active === last ? first : undefined;
  if (!to) return false;
  e.preventDefault();
  to.focus();
  return true;
}

/** Installs the wrapping on the window; returns its removal. */
export function installFocusWrap(): () => void {
  const onKey = (e: KeyboardEvent) => void wrapFocus(e);
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}

/**
 * When the window has the focus again (after a question or a file chooser of the desktop, or from another
 * window), a screen reader names the window and then only the web view, an unnamed container, and the user
 * cannot tell where they are: the focused control is focused anew, so that it is read. Text fields are left
 * alone, since leaving one takes what was typed into it.
 */
export function installFocusRetold(): () => void {
  const onFocus = (e: FocusEvent) => {
    if (e.target instanceof Node) return; // an element's own focus, seen on its way
    const el = document.activeElement;
    if (!(el instanceof HTMLElement) || el === document.body || isEditableTarget(el)) return;
    el.blur();
    el.focus({ preventScroll: true });
  };
  window.addEventListener("focus", onFocus);
  return () => window.removeEventListener("focus", onFocus);
}
