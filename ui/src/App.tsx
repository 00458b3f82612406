// The root of the interface: texts, locale, theme, settings, accounts and the update state; the update overlay,
// the set-up screen or the mail screen.
import { useCallback, useEffect, useLayoutEffect, useMemo, useState } from "react";
import { LoaderCircle } from "lucide-react";
import { api, failureReason, HAS_SHELL, unwrapReply, type UpdateHandle } from "./lib/api";
import type { StartAnswers } from "./lib/early";
import { DEFAULT_SETTINGS } from "./lib/mailtext";
import type { Account, Settings, SettingsPatch } from "./lib/model";
import { releaseStartScreen } from "./lib/startScreen";
import { LAST_ACCOUNT_KEY, writeStored } from "./lib/storage";
import { textsFor } from "./lib/texts";
import { TextsContext } from "./shared/useTexts";
import { installFocusRetold, installFocusWrap } from "./shared/focusWrap";
import { useDocumentTheme } from "./shared/theme";
import { CHECKING, checkAtStart, installUpdate, type UpdateState } from "./update/update";
import { MainScreen } from "./mail/MainScreen";
import { SetupScreen } from "./setup/SetupScreen";
import { UpdateOverlay } from "./update/UpdateOverlay";

/**
 * `start`: the settings, accounts and self-update flag when they were asked for before the root was drawn (see
 * lib/early.ts); without it the root asks for them itself.
 */
export function App({ start }: { start?: StartAnswers } = {}) {
  const [locale, setLocale] = useState(start?.locale || "de-DE");
  const [settings, setSettings] = useState<Settings>(start?.settings ?? DEFAULT_SETTINGS);
  // The theme follows the settings once they have been read; before that the stored theme stands.
  const [settingsRead, setSettingsRead] = useState(start !== undefined);
  const [accounts, setAccounts] = useState<Account[] | undefined>(start?.accounts);
  const [adding, setAdding] = useState(false);
  // A package that cannot replace itself has nothing to check at start: known before the first drawing, the
  // check is over before it.
  const checkedBefore = !HAS_SHELL || start?.selfUpdate === false;
  const [update, setUpdate] = useState<UpdateState | undefined>(checkedBefore ? undefined : CHECKING);
  // Nothing below the overlay is created before the check at start is over.
  const [startChecked, setStartChecked] = useState(checkedBefore);
  const t = useMemo(() => textsFor(locale), [locale]);

  useDocumentTheme(settingsRead ? settings.theme : undefined);
  useEffect(() => installFocusWrap(), []);
  useEffect(() => installFocusRetold(), []);

  useEffect(() => {
    let live = true;
    if (start) {
      if (start.locale) document.documentElement.lang = start.locale.slice(0, 2);
    } else {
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
      unwrapReply(api.accounts.list()).then(
        (list) => live && setAccounts(list),
        () => live && setAccounts([]),
      );
    }
    return () => {
      live = false;
    };
    // what the root started with stays as it was
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Installs with the overlay; on failure the overlay goes, the screen below is as it was, and the caller reports it.
  const runUpdate = useCallback(async (handle: UpdateHandle) => {
    setUpdate({ state: "downloading", progress: 0 });
    try {
      await installUpdate(handle, (progress) => setUpdate({ state: "downloading", progress }));
    } catch (e) {
      console.warn("Update fehlgeschlagen, die installierte Version läuft weiter.", e);
      setUpdate(undefined);
      throw e;
    }
  }, []);

  useEffect(() => {
    if (checkedBefore) return;
    let live = true;
    void checkAtStart(runUpdate, start?.selfUpdate).then(() => {
      if (!live) return;
      setUpdate(undefined);
      setStartChecked(true);
    });
    return () => {
      live = false;
    };
    // what the root started with stays as it was
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [runUpdate]);

  // Resolves to nothing once stored, else to the reason it was not (the screen keeps the stored settings).
  const changeSettings = (patch: SettingsPatch): Promise<string | undefined> =>
    api.settings.set(patch).then(
      (s) => {
        setSettings(s);
        return undefined;
      },
      (e: unknown) => failureReason(e),
    );

  // The start screen drawn before the script ran stands in for the mail screen only: another screen, or the
  // update overlay at work, takes its place before it is drawn.
  const showsOther = update?.state === "downloading" || (accounts !== undefined && (accounts.length === 0 || adding));
  useLayoutEffect(() => {
    if (showsOther) releaseStartScreen();
  }, [showsOther]);

  const value = useMemo(() => ({ t, locale }), [t, locale]);
  let screen;
  if (!startChecked) {
    screen = null;
  } else if (accounts === undefined) {
    screen = (
      <div className="flex h-full items-center justify-center text-muted">
        <LoaderCircle size={28} className="animate-spin" aria-hidden="true" />
      </div>
    );
  } else if (accounts.length === 0 || adding) {
    screen = (
      <SetupScreen
        onCancel={accounts.length > 0 ? () => setAdding(false) : undefined}
        onDone={(account) => {
          setAccounts((list) => [...(list ?? []).filter((a) => a.id !== account.id), account]);
          writeStored(LAST_ACCOUNT_KEY, account.id);
          setAdding(false);
        }}
      />
    );
  } else {
    screen = (
      <MainScreen
        t={t}
        locale={locale}
        accounts={accounts}
        settings={settings}
        onSettings={changeSettings}
        onAccountsChange={setAccounts}
        onAddAccount={() => setAdding(true)}
        onUpdate={runUpdate}
      />
    );
  }
  return (
    <TextsContext.Provider value={value}>
      {/* data-ui="root" marks the interface's outer element for the end-to-end checks; keep it there. */}
      <main data-ui="root" className="h-full bg-paper">
        {screen}
      </main>
      {update && <UpdateOverlay state={update.state} progress={update.progress} />}
    </TextsContext.Provider>
  );
}
