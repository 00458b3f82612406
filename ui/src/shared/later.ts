// Screens the first screen does not show (the composer, the settings, the set-up screen, the shortcut list) are
// separate script files, loaded once the list has been drawn. A screen asked for before its file is in renders
// nothing until it is, then appears whole: never a dialog without its content.
import { createElement, useEffect, useState, type ComponentType } from "react";

export interface Later<P> {
  /** The screen: drawn at once when its file is in, else as soon as it is. */
  Screen: ComponentType<P>;
  /** Loads the file; the same promise every time. */
  load: () => Promise<ComponentType<P>>;
}

const ALL: (() => Promise<unknown>)[] = [];

export function later<P extends object>(load: () => Promise<ComponentType<P>>): Later<P> {
  let loaded: ComponentType<P> | undefined;
  let pending: Promise<ComponentType<P>> | undefined;
  const once = () => {
    if (!pending) {
      pending = load().then((c) => (loaded = c));
      // A failed load (a file missing from the build) may be tried again by the next use.
      pending.catch(() => (pending = undefined));
    }
    return pending;
  };
  function Screen(props: P) {
    const [shown, setShown] = useState<ComponentType<P> | undefined>(() => loaded);
    useEffect(() => {
      if (shown) return;
      let live = true;
      once().then(
        (c) => live && setShown(() => c),
        (e: unknown) => console.error("Ein Teil der Oberfläche ließ sich nicht laden.", e),
      );
      return () => {
        live = false;
      };
    }, [shown]);
    return shown ? createElement(shown, props) : null;
  }
  ALL.push(once);
  return { Screen, load: once };
}

/** Loads every later screen's file; resolves when all are in (a failed one is left to its first use). */
export function loadLaterScreens(): Promise<void> {
  return Promise.allSettled(ALL.map((load) => load())).then(() => undefined);
}

/** Loads the later screens once the frame being drawn now is on screen and the page has a moment. */
let asked = false;
export function loadLaterScreensAfterPaint(): void {
  if (asked) return;
  asked = true;
  requestAnimationFrame(() => setTimeout(() => void loadLaterScreens(), 0));
}
