// The start screen. The shell draws into the start page, before this script runs, the mail screen as it was
// last shown (the last used account's inbox: sidebar labels and the rows at the top of the list), from data
// this module reports. Taking it over: the drawing stays until the live mail screen shows its rows and folders
// (or its list has settled empty, or another screen is shown) and goes in the same task in which they
// appear, so no frame shows neither. A row clicked before that is remembered in the address ("#open=<id>")
// and opened in the live list. Reporting: while the live inbox is shown, what it shows is reported to the
// shell, which keeps it for the next start. The shell may also show a picture of the last screen above the
// page until it hears that the live list is drawn ("live"); it keeps a new picture at hide only while the page
// says that it shows the mail screen as a start would ("keep", else "drop"); a picture shows only over the
// screen it was taken with, so each new screen reported makes the old picture go.
import { invoke } from "./bridge";
import { LAST_ACCOUNT_KEY, readStored, THEME_STORAGE_KEY } from "./storage";
import { textsFor } from "./texts";

export const START_SCREEN_ID = "qm-start";
/** The drawing goes after this long at the latest, whatever the live screen shows by then. */
const TAKE_OVER_LIMIT_MS = 8_000;
/** What the live screen shows is read this long after it last changed. */
const REPORT_DELAY_MS = 1_500;
/** Longer texts are cut: the list shows only their start. */
const MAX_TEXT = 200;
/** Rows below the window's height are never seen at start. */
const MAX_ROWS = 40;

export interface StartFolder {
  label: string;
  count: string;
  active: boolean;
  accent: boolean;
  indent: number;
}

export interface StartRow {
  id: string;
  names: string;
  subject: string;
  date: string;
  count: string;
  initials: string;
  hue: number;
  unread: boolean;
  flagged: boolean;
  attachment: boolean;
}

export interface StartScreenData {
  account: string;
  theme: "light" | "dark";
  themeSetting: "system" | "light" | "dark";
  lang: "de" | "en";
  sidebar: number;
  list: number;
  compose: string;
  accountName: string;
  accountEmail: string;
  title: string;
  subtitle: string;
  search: string;
  empty: string;
  folders: StartFolder[];
  rows: StartRow[];
}

let watching: MutationObserver | undefined;
let limit: ReturnType<typeof setTimeout> | undefined;

function drawing(): HTMLElement | null {
  return document.getElementById(START_SCREEN_ID);
}

/** The rows a screen shows, by conversation id and subject (marks for measurements and tests). */
function rowsOf(el: ParentNode, rowSelector: string, subjectSelector: string): { id: string; subject: string }[] {
  return Array.from(el.querySelectorAll<HTMLElement>(rowSelector))
    .slice(0, MAX_ROWS)
    .map((r) => ({ id: r.dataset.id ?? "", subject: r.querySelector(subjectSelector)?.textContent ?? "" }));
}

function mark(name: string, detail: unknown): void {
  try {
    performance.mark(name, { detail });
  } catch {
    // a page without user timing runs the same
  }
}

/**
 * Whether the live mail screen now shows what the drawing stands in for: its folders (where the drawing shows
 * the sidebar: a narrow page folds it away), and its rows under the same heading (so in the same language),
 * or a list that has finished loading.
 */
function liveScreenShown(root: ParentNode, title: string, folders: boolean): boolean {
  const main = root.querySelector('[data-ui="main"]');
  if (!main || (folders && main.querySelector("aside nav button") === null)) return false;
  const heading = main.querySelector(":scope > section > header h2")?.textContent ?? "";
  const rows = main.querySelector('[data-ui="rows"] [data-ui="row"]') !== null;
  return (rows && heading === title) || main.querySelector('[aria-busy="false"]') !== null;
}

/** Starts the take-over of a drawn start screen; nothing without one. Call before the first render. */
export function takeOverStartScreen(): void {
  const shot = drawing();
  if (!shot) return;
  const root = document.getElementById("root");
  // Drawn for another account than the one the mail screen opens with: it goes at once.
  if (!root || typeof MutationObserver === "undefined" || shot.dataset.account !== readStored(LAST_ACCOUNT_KEY, "")) {
    releaseStartScreen();
    return;
  }
  const title = shot.querySelector(".qs-head h2")?.textContent ?? "";
  // The layout the drawing was painted in: a narrow page folds its sidebar away, as the live screen does.
  const side = shot.querySelector(".qs-side");
  const folders = side instanceof HTMLElement && getComputedStyle(side).display !== "none";
  mark("start-screen-drawn", { rows: rowsOf(shot, "[data-id]", ".qs-sj"), folders });
  watching = new MutationObserver(() => {
    if (liveScreenShown(root, title, folders)) releaseStartScreen();
  });
  watching.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ["aria-busy"] });
  limit = setTimeout(() => releaseStartScreen(true), TAKE_OVER_LIMIT_MS);
}

/**
 * Removes the drawing now (another screen is shown, or the live one is there, or `late`: its time limit has
 * passed) and opens a row clicked in it.
 */
export function releaseStartScreen(late = false): void {
  watching?.disconnect();
  watching = undefined;
  if (limit !== undefined) clearTimeout(limit);
  limit = undefined;
  const shot = drawing();
  if (!shot) return;
  shot.remove();
  mark("start-screen-released", {
    rows: rowsOf(document, '#root [data-ui="row"][data-id]', ":scope > div > div:nth-child(2) .truncate"),
    limit: late,
  });
  announceLive();
  // The drawing stands outside the live screen: its going changes nothing there that would have the screen
  // read again, and a screen read while it stood was not worth keeping then.
  if (reporting) {
    pending ??= setTimeout(settled, REPORT_DELAY_MS);
    checkKeep();
  }
  const clicked = /^#open=(.+)$/.exec(location.hash);
  if (!clicked) return;
  history.replaceState(null, "", location.pathname + location.search);
  let id: string;
  try {
    id = decodeURIComponent(clicked[1]);
  } catch {
    return;
  }
  const row = Array.from(document.querySelectorAll<HTMLElement>('[data-ui="row"][data-id]')).find((r) => r.dataset.id === id);
  row?.click();
}

function tellShell(word: "live" | "keep" | "drop"): Promise<unknown> {
  return invoke("plugin:event|emit", { event: "start-frame", payload: word });
}

/**
 * Tells the shell that the live list is drawn, once the frame that shows it has been painted (two animation
 * frames later; at once while the page is not shown, as a hidden page gets no frames).
 */
function announceLive(): void {
  const send = () => void tellShell("live").catch(() => undefined);
  if (document.visibilityState !== "visible" || typeof requestAnimationFrame === "undefined") return send();
  requestAnimationFrame(() => requestAnimationFrame(send));
}

/**
 * Whether the live mail screen shows now what a start would show: the inbox from its top, with nothing open,
 * selected or searched, and no dialog or menu over it.
 */
export function showsStartScreen(doc: Document = document): boolean {
  if (drawing()) return false;
  const main = doc.querySelector<HTMLElement>('#root [data-ui="main"]');
  if (!main || doc.querySelector("dialog[open], [role='menu']")) return false;
  const list = main.querySelector<HTMLElement>(":scope > section");
  if (!list) return false;
  const t = textsFor(doc.documentElement.lang.toLowerCase().startsWith("en") ? "en" : "de");
  if (textOf(list.querySelector(":scope > header h2")) !== t.special.inbox) return false;
  const active = main.querySelector(':scope > aside nav button[aria-current="page"]');
  if (!active || textOf(active.querySelector(".truncate")) !== t.special.inbox) return false;
  const search = list.querySelector<HTMLInputElement>('[role="search"] input');
  if (search && search.value !== "") return false;
  const listbox = list.querySelector<HTMLElement>('[data-ui="rows"]');
  const first = listbox?.querySelector('[data-ui="row"]');
  if (!listbox || !first || first.getAttribute("aria-posinset") !== "1") return false;
  if (listbox.querySelector('[data-ui="row"][data-current="true"]')) return false;
  for (let el: HTMLElement | null = listbox; el && el !== list; el = el.parentElement) if (el.scrollTop > 1) return false;
  return true;
}

function cut(text: string | null | undefined): string {
  const chars = Array.from((text ?? "").trim());
  return chars.length > MAX_TEXT ? chars.slice(0, MAX_TEXT).join("") : chars.join("");
}

function textOf(el: Element | null | undefined): string {
  return cut(el?.textContent);
}

function widthOf(el: HTMLElement): number {
  return Math.round(parseFloat(el.style.width) || el.getBoundingClientRect().width);
}

/**
 * What the live mail screen shows now, when it shows the selected account's inbox from its top, with nothing
 * searched or selected; else nothing.
 */
export function readStartScreen(doc: Document = document): StartScreenData | undefined {
  const main = doc.querySelector<HTMLElement>('#root [data-ui="main"]');
  const account = readStored<unknown>(LAST_ACCOUNT_KEY, undefined);
  if (!main || typeof account !== "string" || account === "") return undefined;
  const aside = main.querySelector<HTMLElement>(":scope > aside");
  const [list, reader] = Array.from(main.querySelectorAll<HTMLElement>(":scope > section"));
  if (!aside || !list || !reader) return undefined;
  const lang = doc.documentElement.lang.toLowerCase().startsWith("en") ? "en" : "de";
  const t = textsFor(lang);
  const heading = list.querySelector(":scope > header h2");
  if (!heading || textOf(heading) !== t.special.inbox) return undefined; // another folder, or a selection
  const active = aside.querySelector('nav button[aria-current="page"]');
  if (!active || textOf(active.querySelector(".truncate")) !== t.special.inbox) return undefined;
  const search = list.querySelector<HTMLInputElement>('[role="search"] input');
  if (search && search.value !== "") return undefined;

  const options = Array.from(list.querySelectorAll<HTMLElement>('[data-ui="rows"] [data-ui="row"]'));
  if (options.length === 0 || options[0].getAttribute("aria-posinset") !== "1") return undefined; // scrolled
  const rows: StartRow[] = [];
  const fit = Math.min(MAX_ROWS, Math.ceil(doc.defaultView!.innerHeight / Math.max(40, options[0].offsetHeight || 60)) + 1);
  for (const row of options.slice(0, fit)) {
    const id = row.dataset.id;
    if (!id) continue;
    const [first, second] = Array.from(row.querySelectorAll(":scope > div > div"));
    const avatar = row.querySelector<HTMLElement>('span[style*="oklch"]');
    const hue = /oklch\(\s*[\d.]+%?\s+[\d.]+\s+([\d.]+)/.exec(avatar?.getAttribute("style") ?? "");
    rows.push({
      id: cut(id),
      names: textOf(first?.querySelector(".truncate")),
      subject: textOf(second?.querySelector(".truncate")),
      date: textOf(first?.querySelector("time")),
      count: textOf(first?.querySelector(".tnum.rounded-full")),
      initials: textOf(avatar),
      hue: hue ? Math.min(360, Math.round(Number(hue[1]))) : 0,
      unread: row.querySelector(".h-2.w-2.bg-cherry") !== null,
      flagged: row.querySelector('button[aria-pressed="true"]') !== null,
      attachment: first?.querySelector("svg") != null,
    });
  }

  const folders: StartFolder[] = Array.from(aside.querySelectorAll<HTMLElement>("nav button")).map((b) => {
    const count = b.querySelector(".tnum");
    const pad = parseFloat(b.style.paddingLeft) || 14;
    return {
      label: textOf(b.querySelector(".truncate")),
      count: textOf(count),
      active: b.getAttribute("aria-current") === "page",
      accent: count?.classList.contains("bg-cherry-tint") ?? false,
      indent: Math.max(0, Math.min(16, Math.round((pad - 14) / 14))),
    };
  });
  const card = aside.querySelector('button[aria-haspopup="menu"]');
  const theme = doc.documentElement.getAttribute("data-theme") === "dark" ? "dark" : "light";
  const setting = readStored<unknown>(THEME_STORAGE_KEY, "system");
  return {
    account,
    theme,
    themeSetting: setting === "light" || setting === "dark" ? setting : "system",
    lang,
    sidebar: widthOf(aside),
    list: widthOf(list),
    compose: cut(t.compose),
    accountName: textOf(card?.querySelector(".text-caption")),
    accountEmail: textOf(card?.querySelector(".text-label")),
    title: textOf(heading),
    subtitle: textOf(list.querySelector(":scope > header p")),
    search: cut(search?.placeholder),
    empty: cut(t.noSelection),
    folders: folders.slice(0, 64),
    rows,
  };
}

/** Whether what the live inbox shows is reported (reportStartScreen was called). */
let reporting = false;
let reported = "";
let pending: ReturnType<typeof setTimeout> | undefined;
/** What the live inbox showed when it was last read since its last change, until that is reported. */
let latest: StartScreenData | undefined;

function report(now?: StartScreenData): void {
  if (pending !== undefined) clearTimeout(pending);
  pending = undefined;
  if (drawing()) return; // the old drawing is still up: nothing live to read
  const data = now ?? readStartScreen() ?? latest;
  latest = undefined;
  if (!data) return;
  const text = JSON.stringify(data);
  if (text === reported) return;
  reported = text;
  invoke("plugin:event|emit", { event: "start-screen", payload: data }).catch(() => {
    reported = "";
  });
}

/**
 * Reads the live inbox once a frame while a change waits to be reported. The screen a start shows is reported
 * at once, so that a picture taken of it (at hide) matches the kept screen; other states of the inbox are kept
 * for the report, so that a change followed at once by another screen (a conversation deleted, then another
 * folder opened) is reported as the inbox showed it last: the kept screen never shows rows that are gone.
 */
function noteChange(startLike: boolean): void {
  if (pending === undefined || drawing()) return;
  const data = readStartScreen();
  if (data && startLike) report(data);
  else if (data) latest = data;
  else if (latest) report();
}

let keeping: boolean | undefined;
let checking = false;

/** Tells the shell whether the screen is worth a picture, when that changed; reads the inbox for its report. */
function check(): void {
  checking = false;
  const keep = showsStartScreen();
  noteChange(keep);
  if (keep === keeping) return;
  keeping = keep;
  tellShell(keep ? "keep" : "drop").then(
    (picture) => {
      // Whether this start opened with the shell's picture (a mark for measurements and tests).
      if (performance.getEntriesByName("start-frame").length === 0) mark("start-frame", { picture: picture === true });
    },
    () => {
      keeping = undefined;
    },
  );
}

/** Checks once a frame after changes. */
function checkKeep(): void {
  if (checking) return;
  checking = true;
  if (typeof requestAnimationFrame === "undefined" || document.visibilityState !== "visible") setTimeout(check, 0);
  else requestAnimationFrame(check);
}

/**
 * A moment after the last change the screen has settled: checked and reported then also where a change that
 * made it worth keeping was none the observer sees (an attribute it does not watch, a frame not drawn).
 */
function settled(): void {
  check();
  report();
}

/** Reports what the live inbox shows, a moment after it changed and when the window is hidden. */
export function reportStartScreen(): void {
  const root = document.getElementById("root");
  if (!root || typeof MutationObserver === "undefined") return;
  reporting = true;
  new MutationObserver(() => {
    pending ??= setTimeout(settled, REPORT_DELAY_MS);
    checkKeep();
  }).observe(root, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ["data-current", "aria-current", "open"] });
  document.addEventListener("scroll", checkKeep, { capture: true, passive: true });
  document.addEventListener("input", checkKeep, { capture: true, passive: true });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") report();
  });
}
