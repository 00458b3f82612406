// The widths of the sidebar and the message list: as the user set them (stored), and as they fit the window.
import { useEffect, useState, type Dispatch, type SetStateAction } from "react";
import { readStored, WIDTHS_KEY, writeStored } from "../lib/storage";

export interface Widths {
  sidebar: number;
  list: number;
}

export const DEFAULT_WIDTHS: Widths = { sidebar: 244, list: 400 };

/** The room the reader keeps before it gives way: the width at which its header and toolbar fit on one line. */
export const READER_ROOM = 480;
/** The screen's own padding (10 pixels on each side) and the two 10-pixel resizers. */
const FRAME_WIDTH = 40;
export const SIDEBAR_MIN = 216;
export const LIST_MIN = 300;

/**
 * Below this width (the smallest window at normal text size; a desktop text scale zooms the page, so that a
 * larger window can show fewer CSS pixels) the sidebar folds away behind a button of the list.
 */
export const FOLD_WIDTH = 960;
/** The padding and the one resizer left while the sidebar is folded away. */
const FOLDED_FRAME_WIDTH = 30;
/** Below this width list and reader no longer fit side by side: the reader takes the list's place. */
export const SINGLE_PANE_WIDTH = LIST_MIN + READER_ROOM + FOLDED_FRAME_WIDTH;

/**
 * The widths the columns are drawn with in a window this wide: while the reader has less than its room, the
 * list and then the sidebar give up width, each down to the least its resizer allows (never below what is
 * stored). The stored widths stay as the user set them.
 */
export function fitWidths(widths: Widths, windowWidth: number): Widths {
  let over = widths.sidebar + widths.list + FRAME_WIDTH + READER_ROOM - windowWidth;
  if (over <= 0) return widths;
  const listCut = Math.min(over, Math.max(0, widths.list - LIST_MIN));
  over -= listCut;
  const sidebarCut = Math.min(over, Math.max(0, widths.sidebar - SIDEBAR_MIN));
  return { sidebar: widths.sidebar - sidebarCut, list: widths.list - listCut };
}

/** The list's width while the sidebar is folded away: it gives up width to the reader down to its least. */
export function fitFoldedList(list: number, windowWidth: number): number {
  const over = list + FOLDED_FRAME_WIDTH + READER_ROOM - windowWidth;
  return over <= 0 ? list : list - Math.min(over, Math.max(0, list - LIST_MIN));
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    // The window may have got its size between the first drawing and now (a start on a busy machine), with
    // no resize heard: read it again.
    onResize();
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}

/** The stored column widths; a width that is not a number (an entry edited by hand) falls back to its default. */
function storedWidths(): Widths {
  const stored = readStored<unknown>(WIDTHS_KEY, DEFAULT_WIDTHS);
  const w = (typeof stored === "object" && stored !== null ? stored : {}) as Record<string, unknown>;
  const pick = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
  return { sidebar: pick(w.sidebar, DEFAULT_WIDTHS.sidebar), list: pick(w.list, DEFAULT_WIDTHS.list) };
}

export interface ColumnLayout {
  /** The widths to draw with (while folded, `sidebar` is the width of the sidebar drawn over the list). */
  shown: Widths;
  /** Changes (and stores) the user's widths. */
  setWidths: Dispatch<SetStateAction<Widths>>;
  /** The sidebar is folded away: the list offers it behind a button. */
  folded: boolean;
  /** One pane at a time: the list, or the reader in its place while a conversation is open. */
  singlePane: boolean;
}

export function useColumnWidths(): ColumnLayout {
  const [widths, setWidths] = useState<Widths>(storedWidths);
  const windowWidth = useWindowWidth();
  useEffect(() => writeStored(WIDTHS_KEY, widths), [widths]);
  if (windowWidth >= FOLD_WIDTH) return { shown: fitWidths(widths, windowWidth), setWidths, folded: false, singlePane: false };
  return {
    shown: { sidebar: widths.sidebar, list: fitFoldedList(widths.list, windowWidth) },
    setWidths,
    folded: true,
    singlePane: windowWidth < SINGLE_PANE_WIDTH,
  };
}
