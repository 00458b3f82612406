// Opening a <dialog> modally: the rest of the page turns inert behind its backdrop.
import { useLayoutEffect, type RefObject } from "react";

/** Shows the dialog modally; where the engine has no modal dialogs (tests in jsdom) it is only opened. */
export function openModal(dialog: HTMLDialogElement): void {
  if (dialog.open) return;
  if (typeof dialog.showModal === "function") {
    try {
      dialog.showModal();
      return;
    } catch {
      // not connected yet, or another engine's refusal: fall back to a plain open dialog
    }
  }
  dialog.setAttribute("open", "");
}

/**
 * Opens the referenced dialog modally as soon as it is in the page, and closes it when it goes. The keyboard
 * focus then returns to where it was when the dialog opened (the button or the list that opened it), so a
 * keyboard user goes on from there instead of from the top of the page.
 */
export function useModal(ref: RefObject<HTMLDialogElement | null>): void {
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openModal(dialog);
    return () => {
      if (typeof dialog.close === "function") dialog.close();
      else dialog.removeAttribute("open");
      // WebKit lifts the inertness of the rest of the page only at its next style update: without one, an
      // element that takes focus in the same commit (a screen's autofocus) stays unfocused.
      void document.documentElement.offsetWidth;
      if (opener && opener !== document.body && opener.isConnected && !dialog.contains(opener)) {
        opener.focus({ preventScroll: true });
      }
    };
  }, [ref]);
}
