// The interface's few values in the web view's local storage, kept as JSON text.

export const THEME_STORAGE_KEY = "quenlor-mail-theme";
export const LAST_ACCOUNT_KEY = "quenlor-mail-last-account";
export const WIDTHS_KEY = "quenlor-mail-widths-2";

/** The parsed value, or the fallback when the key is missing or empty, or reading or parsing fails. */
export function readStored<T>(key: string, fallback: T): T {
  try {
    const raw = localStorage.getItem(key);
    if (raw === null || raw === "") return fallback;
    return JSON.parse(raw) as T;
  } catch {
    return fallback;
  }
}

/** Stores the JSON text of the value; a full or unavailable storage is ignored. */
export function writeStored(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // nothing to do: the value is only a convenience
  }
}
