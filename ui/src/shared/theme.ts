// The theme of the page: the attribute data-theme on the root element, "light" or "dark".
import { useEffect } from "react";
import type { Theme } from "../lib/model";
import { THEME_STORAGE_KEY, writeStored } from "../lib/storage";

export { THEME_STORAGE_KEY };

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  try {
    return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

export function effectiveTheme(theme: unknown): "light" | "dark" {
  return theme === "dark" || (theme !== "light" && systemPrefersDark()) ? "dark" : "light";
}

/** Runs once before the first render: the stored setting decides, "system" follows the desktop. */
export function applyStoredTheme(): void {
  let theme: unknown = "system";
  try {
    theme = JSON.parse(localStorage.getItem(THEME_STORAGE_KEY) ?? JSON.stringify("system"));
  } catch {
    theme = "system";
  }
  document.documentElement.setAttribute("data-theme", effectiveTheme(theme));
}

/**
 * Keeps data-theme in step with the setting (and with the desktop while it is "system") and stores it.
 * Until the setting is known (undefined) the theme of the start-up bootstrap stays as it is.
 */
export function useDocumentTheme(theme: Theme | undefined): void {
  useEffect(() => {
    if (theme === undefined) return;
    const apply = () => document.documentElement.setAttribute("data-theme", effectiveTheme(theme));
    apply();
    writeStored(THEME_STORAGE_KEY, theme);
    if (theme !== "system" || typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(DARK_QUERY);
    query.addEventListener("change", apply);
    return () => query.removeEventListener("change", apply);
  }, [theme]);
}
