import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Theme } from "../src/lib/model";
import { LAST_ACCOUNT_KEY, readStored, writeStored } from "../src/lib/storage";
import { applyStoredTheme, THEME_STORAGE_KEY, useDocumentTheme } from "../src/shared/theme";

let desktopDark = false;
const queryListeners = new Set<() => void>();

beforeEach(() => {
  desktopDark = false;
  queryListeners.clear();
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  vi.stubGlobal("matchMedia", (query: string) => ({
    media: query,
    get matches() {
      return query === "(prefers-color-scheme: dark)" && desktopDark;
    },
    addEventListener: (_: string, fn: () => void) => queryListeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => queryListeners.delete(fn),
  }));
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const theme = () => document.documentElement.getAttribute("data-theme");

describe("applyStoredTheme", () => {
  it.each([
    ['"dark"', false, "dark"],
    ['"light"', true, "light"],
    [null, true, "dark"],
    [null, false, "light"],
    ['"system"', true, "dark"],
    ["dark", true, "dark"],
    ["not json", false, "light"],
    ["42", true, "dark"],
    ["null", true, "dark"],
    ['"sepia"', false, "light"],
    ["", true, "dark"],
  ])("stored %j on a desktop that prefers dark=%s gives %s", (stored, dark, out) => {
    desktopDark = dark;
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
    applyStoredTheme();
    expect(theme()).toBe(out);
  });

  it("follows the desktop when the storage cannot be read", () => {
    desktopDark = true;
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    applyStoredTheme();
    expect(theme()).toBe("dark");
  });
});

describe("useDocumentTheme", () => {
  function Themed({ value }: { value: Theme | undefined }) {
    useDocumentTheme(value);
    return null;
  }

  it("applies and stores the setting, and follows the desktop only while it is system", () => {
    const el = document.createElement("div");
    const root = createRoot(el);
    document.documentElement.setAttribute("data-theme", "dark");
    act(() => root.render(<Themed value={undefined} />));
    expect(theme()).toBe("dark");
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBeNull();

    act(() => root.render(<Themed value="system" />));
    expect(theme()).toBe("light");
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('"system"');
    desktopDark = true;
    act(() => queryListeners.forEach((fn) => fn()));
    expect(theme()).toBe("dark");

    act(() => root.render(<Themed value="light" />));
    expect(theme()).toBe("light");
    expect(queryListeners.size).toBe(0);
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('"light"');
    act(() => root.unmount());
  });
});

describe("stored values", () => {
  it("reads JSON with fallbacks and ignores write failures", () => {
    expect(readStored(LAST_ACCOUNT_KEY, "x")).toBe("x");
    writeStored(LAST_ACCOUNT_KEY, "a1");
    expect(readStored(LAST_ACCOUNT_KEY, "x")).toBe("a1");
    localStorage.setItem(LAST_ACCOUNT_KEY, "{broken");
    expect(readStored(LAST_ACCOUNT_KEY, "x")).toBe("x");
    localStorage.setItem(LAST_ACCOUNT_KEY, "");
    expect(readStored(LAST_ACCOUNT_KEY, "x")).toBe("x");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    expect(() => writeStored(LAST_ACCOUNT_KEY, "b")).not.toThrow();
  });
});
