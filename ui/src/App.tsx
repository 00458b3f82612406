// The root of the interface. For now it sets up texts, locale and theme and shows the product mark;
// the set-up, mail and settings screens plug in here.
import { useEffect, useMemo, useState } from "react";
import { Wordmark } from "./components/brand";
import { api } from "./lib/api";
import { DEFAULT_SETTINGS } from "./lib/mailtext";
import type { Settings } from "./lib/model";
import { TextsContext, textsFor } from "./lib/texts";
import { useDocumentTheme } from "./lib/theme";

export function App() {
  const [locale, setLocale] = useState("de-DE");
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  // The theme follows the settings once they have been read; before that the stored theme stands.
  const [settingsRead, setSettingsRead] = useState(false);
  const t = useMemo(() => textsFor(locale), [locale]);

  useDocumentTheme(settingsRead ? settings.theme : undefined);

  useEffect(() => {
    let live = true;
    api.locale().then((tag) => {
      if (!live || !tag) return;
      setLocale(tag);
      document.documentElement.lang = tag.slice(0, 2);
    });
    api.settings.get().then((s) => {
      if (!live) return;
      setSettings(s);
      setSettingsRead(true);
    });
    return () => {
      live = false;
    };
  }, []);

  const value = useMemo(() => ({ t, locale }), [t, locale]);
  return (
    <TextsContext.Provider value={value}>
      {/* data-ui="root" marks the interface's outer element for the end-to-end checks; keep it there. */}
      <main data-ui="root" className="flex h-full items-center justify-center bg-paper">
        <Wordmark large />
      </main>
    </TextsContext.Provider>
  );
}
