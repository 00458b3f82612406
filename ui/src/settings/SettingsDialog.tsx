// The settings dialog: application settings and updates, each account's sender details, notifications,
// password and removal, and the keyboard shortcuts.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { Check, ExternalLink, Keyboard, Plus, SlidersHorizontal, Trash2, User, X } from "lucide-react";
import { useModal } from "../shared/modal";
import { ColorDot } from "../shared/widgets";
import {
  api,
  appVersion,
  canSelfUpdate,
  checkForUpdate,
  CommandError,
  errorCodeOf,
  unwrapReply,
  type UpdateHandle,
} from "../lib/api";
import { senderLabel } from "../lib/format";
import { MAIL_SITE_URL, WEBMAIL_URL } from "../lib/mailtext";
import type { Account, AccountUpdate, Identity, Settings, SettingsPatch, Theme } from "../lib/model";
import { useTexts } from "../shared/useTexts";
import { RELEASES_URL, type RunUpdate } from "../update/update";
import { ShortcutTable } from "../mail/ShortcutsDialog";
import { setupFailure, type SetupFailure } from "../setup/SetupScreen";

export type SettingsTab = "general" | "account" | "shortcuts";

export interface SettingsDialogProps {
  settings: Settings;
  accounts: Account[];
  /** The account shown first on the account tab. */
  initialAccount: string;
  /** The tab open first; absent: "general". */
  initialTab?: SettingsTab;
  /** Changes the settings; may resolve to the reason they could not be stored. */
  onSettings: (patch: SettingsPatch) => void | Promise<string | undefined>;
  /** An account as the native side stored it after a change. */
  onAccount: (account: Account) => void;
  onRemoveAccount: (account: Account) => void;
  onUpdate: RunUpdate;
  onClose: () => void;
  /** Adding a further account; the button is left out when not given. */
  onAddAccount?: () => void;
}

/** How long "Saved" stands after an account change. */
export const SAVED_NOTE_MS = 1500;

export function SettingsDialog(props: SettingsDialogProps) {
  const { t } = useTexts();
  const ref = useRef<HTMLDialogElement>(null);
  useModal(ref);
  const [tab, setTab] = useState<SettingsTab>(props.initialTab ?? "general");
  const [shownId, setShownId] = useState(props.initialAccount);
  const shown = props.accounts.find((a) => a.id === shownId);

  const tabs: ReadonlyArray<{ id: SettingsTab; label: string; icon: LucideIcon }> = [
    { id: "general", label: t.general, icon: SlidersHorizontal },
    { id: "account", label: t.accounts, icon: User },
    { id: "shortcuts", label: t.shortcuts, icon: Keyboard },
  ];

  return (
    <dialog
      ref={ref}
      aria-label={t.settings}
      data-ui="settings"
      className="m-auto overflow-hidden rounded-xl bg-paper p-0 text-ink shadow-lift"
      style={{ width: "min(820px, 94vw)", height: "min(680px, 90vh)", maxWidth: "none", maxHeight: "none" }}
      onCancel={(e) => {
        e.preventDefault();
        props.onClose();
      }}
    >
      {/* In a narrow window the tabs stand in a row above the content. */}
      <div className="relative flex h-full max-md:flex-col">
        <nav className="flex w-56 shrink-0 flex-col gap-1 bg-sand/60 p-4 max-md:w-auto max-md:flex-row max-md:flex-wrap max-md:items-center max-md:py-2 max-md:pr-14 max-md:pl-3">
          <h2 className="mb-3 px-2 text-body-lg max-md:sr-only">{t.settings}</h2>
          {tabs.map(({ id, label, icon: Icon }) => (
            <button
              key={id}
              type="button"
              aria-current={tab === id ? "page" : undefined}
              onClick={() => setTab(id)}
              className={`flex h-10 items-center gap-3 rounded-md px-3 text-left text-caption transition-colors max-md:h-9 max-md:gap-2 ${
                tab === id ? "bg-tile font-medium text-ink shadow-tile" : "text-ink-soft hover:bg-sand"
              }`}
            >
              <Icon size={17} aria-hidden="true" className={tab === id ? "text-cherry" : "text-muted"} />
              {label}
            </button>
          ))}
        </nav>
        <div className="min-h-0 min-w-0 flex-1 overflow-y-auto px-8 py-7 max-md:px-5 max-md:py-5">
          {tab === "general" && (
            <>
              <GeneralSettings settings={props.settings} onChange={props.onSettings} />
              <UpdateSection onUpdate={props.onUpdate} />
            </>
          )}
          {tab === "account" && (
            <>
              {(props.accounts.length > 1 || props.onAddAccount) && (
                <div className="mb-6 flex flex-wrap items-center gap-2">
                  {props.accounts.length > 1 && (
                    <div role="tablist" aria-label={t.accounts} className="flex flex-wrap gap-2">
                      {props.accounts.map((a) => (
                        <button
                          key={a.id}
                          type="button"
                          role="tab"
                          aria-selected={a.id === shownId}
                          onClick={() => setShownId(a.id)}
                          className={`flex h-8 items-center gap-2 rounded-full px-3 text-caption transition-colors ${
                            a.id === shownId ? "bg-cherry-tint font-medium text-ink" : "bg-sand text-ink-soft hover:bg-line"
                          }`}
                        >
                          <ColorDot color={a.color} />
                          {a.email}
                        </button>
                      ))}
                    </div>
                  )}
                  {props.onAddAccount && (
                    <button type="button" className="btn-ghost h-8 px-3" onClick={props.onAddAccount}>
                      <Plus size={15} aria-hidden="true" />
                      {t.addAccount}
                    </button>
                  )}
                </div>
              )}
              {shown && (
                <AccountSettings
                  key={shown.id}
                  account={shown}
                  onSaved={props.onAccount}
                  onRemove={() => props.onRemoveAccount(shown)}
                />
              )}
            </>
          )}
          {tab === "shortcuts" && <ShortcutTable />}
        </div>
        <button
          type="button"
          className="btn-icon absolute top-3 right-3"
          title={t.close}
          aria-label={t.close}
          onClick={props.onClose}
        >
          <X size={18} aria-hidden="true" />
        </button>
      </div>
    </dialog>
  );
}

/** A titled part of a tab; the rule below is left out after the last one. */
export function SettingsSection({ title, hint, children }: { title: string; hint?: string; children?: ReactNode }) {
  return (
    <section className="border-b border-line py-6 first:pt-0 last:border-b-0">
      <h3 className="text-base">{title}</h3>
      {hint && <p className="mt-1 text-caption text-muted">{hint}</p>}
      <div className="mt-3">{children}</div>
    </section>
  );
}

/** A whole-row label with an optional hint and a switch. */
export function ToggleRow({
  label,
  hint,
  checked,
  onChange,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  onChange: (value: boolean) => void;
}) {
  return (
    <label className="flex cursor-pointer items-center justify-between gap-6 py-2">
      <span className="min-w-0">
        <span className="block text-sm text-ink">{label}</span>
        {hint && <span className="block text-caption text-muted">{hint}</span>}
      </span>
      <input type="checkbox" className="toggle" checked={checked} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

/** Theme, conversations, start at login, closing to the tray and the default mail program. */
export function GeneralSettings({
  settings,
  onChange,
}: {
  settings: Settings;
  onChange: (patch: SettingsPatch) => void | Promise<string | undefined>;
}) {
  const { t } = useTexts();
  // Why the last change could not be stored; the switches go on showing the stored settings.
  const [saveFailure, setSaveFailure] = useState<string | undefined>(undefined);
  const change = (patch: SettingsPatch) => {
    const done = onChange(patch);
    if (done) void done.then((why) => setSaveFailure(why));
  };
  const [isDefault, setIsDefault] = useState<boolean | undefined>(undefined);
  // The newest question or registration decides; an older answer arriving later is dropped.
  const asked = useRef(0);

  useEffect(() => {
    let live = true;
    const ask = () => {
      const n = ++asked.current;
      void api.settings.isDefaultMailClient().then((v) => {
        if (live && n === asked.current) setIsDefault(v);
      });
    };
    ask();
    // A change made in the desktop's own settings shows when the user comes back to the window.
    window.addEventListener("focus", ask);
    return () => {
      live = false;
      window.removeEventListener("focus", ask);
    };
  }, []);

  const makeDefault = () => {
    const n = ++asked.current;
    void api.settings.makeDefaultMailClient().then((v) => {
      if (n === asked.current) setIsDefault(v);
    });
  };

  const themes: ReadonlyArray<[Theme, string]> = [
    ["system", t.themeSystem],
    ["light", t.themeLight],
    ["dark", t.themeDark],
  ];

  return (
    <>
      {saveFailure !== undefined && (
        <p role="alert" className="mb-4 text-caption text-bad">
          {t.settingsNotSaved(saveFailure)}
        </p>
      )}
      <SettingsSection title={t.appearance}>
        <div role="radiogroup" aria-label={t.appearance} className="mb-3 inline-flex gap-1 rounded-full bg-sand p-1">
          {themes.map(([value, label]) => (
            <button
              key={value}
              type="button"
              role="radio"
              aria-checked={settings.theme === value}
              onClick={() => change({ theme: value })}
              className={`h-8 rounded-full px-4 text-caption transition-colors ${
                settings.theme === value ? "bg-tile font-medium text-ink shadow-tile" : "text-ink-soft hover:text-ink"
              }`}
            >
              {label}
            </button>
          ))}
        </div>
        <ToggleRow
          label={t.conversations}
          hint={t.conversationsHint}
          checked={settings.conversations}
          onChange={(v) => change({ conversations: v })}
        />
      </SettingsSection>
      <SettingsSection title={t.general}>
        <ToggleRow
          label={t.autostart}
          hint={t.autostartHint}
          checked={settings.autostart}
          onChange={(v) => change({ autostart: v })}
        />
        <ToggleRow
          label={t.closeToTray}
          hint={t.closeToTrayHint}
          checked={settings.closeToTray}
          onChange={(v) => change({ closeToTray: v })}
        />
      </SettingsSection>
      <SettingsSection title={t.defaultClient} hint={t.defaultClientHint}>
        {isDefault === true ? (
          <p className="flex items-center gap-2 text-caption font-medium text-ok">
            <Check size={16} aria-hidden="true" />
            {t.isDefault}
          </p>
        ) : (
          <button type="button" className="btn-secondary" onClick={makeDefault}>
            {t.makeDefault}
          </button>
        )}
      </SettingsSection>
    </>
  );
}

type UpdateStatus =
  | { busy: true }
  | { busy?: false; text: string; failed?: boolean; handle?: UpdateHandle }
  | undefined;

/** The installed version, the manual check, and what the check found. */
export function UpdateSection({ onUpdate }: { onUpdate: RunUpdate }) {
  const { t } = useTexts();
  const [version, setVersion] = useState("");
  const [selfUpdate, setSelfUpdate] = useState(false);
  const [status, setStatus] = useState<UpdateStatus>(undefined);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    void appVersion().then((v) => mounted.current && setVersion(v));
    void canSelfUpdate().then((v) => mounted.current && setSelfUpdate(v));
    return () => {
      mounted.current = false;
    };
  }, []);

  const check = async () => {
    setStatus({ busy: true });
    try {
      const handle = await checkForUpdate();
      if (!mounted.current) return;
      setStatus(handle ? { handle, text: t.updateAvailable(handle.version) } : { text: t.updateNone });
    } catch {
      if (mounted.current) setStatus({ text: t.updateFailed, failed: true });
    }
  };

  const install = (handle: UpdateHandle) => {
    onUpdate(handle).catch(() => {
      if (mounted.current) setStatus({ text: t.updateFailed, failed: true });
    });
  };

  const busy = status?.busy === true;
  const handle = status && !status.busy ? status.handle : undefined;
  let button;
  if (handle && selfUpdate) {
    button = (
      <button type="button" className="btn-primary" onClick={() => install(handle)}>
        {t.updateNow}
      </button>
    );
  } else if (handle) {
    button = (
      <button type="button" className="btn-primary" onClick={() => void api.app.openExternal(RELEASES_URL).catch(() => undefined)}>
        <ExternalLink size={15} aria-hidden="true" />
        {t.updateDownload}
      </button>
    );
  } else {
    button = (
      <button type="button" className="btn-secondary" disabled={busy} onClick={() => void check()}>
        {t.updateSearch}
      </button>
    );
  }
  const line = busy ? t.updateChecking : status?.text;

  return (
    <SettingsSection title={t.updates} hint={version !== "" ? t.version(version) : undefined}>
      <div className="flex flex-wrap items-center gap-4">
        {button}
        <p
          role="status"
          aria-live="polite"
          className={`text-caption ${status && !status.busy && status.failed ? "text-bad" : "text-muted"}`}
        >
          {line}
        </p>
      </div>
    </SettingsSection>
  );
}

interface AliasRow extends Identity {
  key: number;
}

/** One account's sender name, signature, further addresses, notifications, links, password and removal. */
export function AccountSettings({
  account,
  onSaved,
  onRemove,
}: {
  account: Account;
  onSaved: (account: Account) => void;
  onRemove: () => void;
}) {
  const { t } = useTexts();
  const [name, setName] = useState(account.name);
  const [signature, setSignature] = useState(account.signature);
  const rowKey = useRef(0);
  const [rows, setRows] = useState<AliasRow[]>(() => account.aliases.map((a) => ({ ...a, key: rowKey.current++ })));
  const [saved, setSaved] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);
  // Changes may be answered out of order: an older account never replaces a newer one.
  const saveSeq = useRef(0);
  const appliedSeq = useRef(0);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (savedTimer.current !== undefined) clearTimeout(savedTimer.current);
      savedTimer.current = undefined;
    };
  }, []);

  const save = (patch: AccountUpdate) => {
    const seq = ++saveSeq.current;
    unwrapReply(api.accounts.update(account.id, patch)).then(
      (stored) => {
        if (seq < appliedSeq.current) return;
        appliedSeq.current = seq;
        onSaved(stored);
        if (!mounted.current) return;
        setSaved(true);
        // The note goes 1500 ms after the first save; later saves within that time do not lengthen it.
        savedTimer.current ??= setTimeout(() => {
          savedTimer.current = undefined;
          if (mounted.current) setSaved(false);
        }, SAVED_NOTE_MS);
      },
      () => undefined,
    );
  };

  const identities = (list: AliasRow[]): Identity[] => list.map(({ name: n, address }) => ({ name: n, address }));

  const typeAddress = (key: number, address: string) => {
    setRows((list) =>
      list.map((row) => {
        if (row.key !== key) return row;
        const label = senderLabel(address);
        const nameIsDefault = row.name === "" || row.name === account.name || row.name === senderLabel(row.address);
        return { ...row, address, name: nameIsDefault && label !== "" ? label : row.name };
      }),
    );
  };

  const removeRow = (key: number) => {
    const remaining = rows.filter((r) => r.key !== key);
    setRows(remaining);
    save({ aliases: identities(remaining) });
  };

  const saveRows = () => save({ aliases: identities(rows) });

  return (
    <div>
      <SettingsSection title={t.senderName}>
        <input
          className="input max-w-96"
          aria-label={t.senderName}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => {
            if (name !== account.name) save({ name });
          }}
        />
      </SettingsSection>
      <SettingsSection title={t.signature} hint={t.signatureHint}>
        <textarea
          className="input resize-y py-3"
          style={{ height: 112 }}
          aria-label={t.signature}
          value={signature}
          onChange={(e) => setSignature(e.target.value)}
          onBlur={() => {
            if (signature !== account.signature) save({ signature });
          }}
        />
      </SettingsSection>
      <SettingsSection title={t.aliases} hint={t.aliasesHint}>
        <div className="flex flex-col gap-2">
          {rows.map((row) => (
            <div key={row.key} className="flex items-center gap-2">
              <input
                className="input flex-1"
                placeholder={t.aliasName}
                aria-label={t.aliasName}
                value={row.name}
                onChange={(e) => {
                  const value = e.target.value;
                  setRows((list) => list.map((r) => (r.key === row.key ? { ...r, name: value } : r)));
                }}
                onBlur={saveRows}
              />
              <input
                className="input flex-1"
                type="email"
                placeholder="info@quenlor.com"
                aria-label={t.aliasAddress}
                value={row.address}
                onChange={(e) => typeAddress(row.key, e.target.value)}
                onBlur={saveRows}
              />
              <button
                type="button"
                className="btn-icon hover:bg-bad-tint hover:text-bad"
                title={t.remove}
                aria-label={t.remove}
                onClick={() => removeRow(row.key)}
              >
                <Trash2 size={17} aria-hidden="true" />
              </button>
            </div>
          ))}
          <div>
            <button
              type="button"
              className="btn-ghost px-3"
              onClick={() => setRows((list) => [...list, { name: account.name, address: "", key: rowKey.current++ }])}
            >
              <Plus size={15} aria-hidden="true" />
              {t.addAlias}
            </button>
          </div>
        </div>
      </SettingsSection>
      <SettingsSection title={t.notificationsTitle}>
        <ToggleRow label={t.notifications} checked={account.notify} onChange={(v) => save({ notify: v })} />
      </SettingsSection>
      <SettingsSection title={t.serverSide} hint={t.serverSideHint}>
        <div className="flex flex-wrap gap-2">
          <button type="button" className="btn-secondary" onClick={() => void api.app.openExternal(WEBMAIL_URL).catch(() => undefined)}>
            <ExternalLink size={15} aria-hidden="true" />
            {t.webmail}
          </button>
          <button
            type="button"
            className="btn-secondary"
            onClick={() => void api.app.openExternal(MAIL_SITE_URL).catch(() => undefined)}
          >
            <ExternalLink size={15} aria-hidden="true" />
            {t.mailboxSettings}
          </button>
        </div>
      </SettingsSection>
      <PasswordForm account={account} />
      <div className="pt-6">
        <button type="button" className="btn bg-bad-tint text-bad" onClick={onRemove}>
          <Trash2 size={16} aria-hidden="true" />
          {t.removeAccount}
        </button>
      </div>
      {saved && (
        <p role="status" aria-live="polite" className="fixed right-6 bottom-6 text-caption font-medium text-ok">
          {t.saved}
        </p>
      )}
    </div>
  );
}

type PasswordStatus = "busy" | "done" | { error: SetupFailure } | undefined;

/**
 * A new password for the account; the native side signs in with it before storing it. A refusal is told as the
 * set-up screen tells it: the headline, and below it the server and what it answered.
 */
export function PasswordForm({ account }: { account: Account }) {
  const { t } = useTexts();
  const [password, setPassword] = useState("");
  const [status, setStatus] = useState<PasswordStatus>(undefined);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const submit = async () => {
    setStatus("busy");
    try {
      await unwrapReply(api.accounts.setPassword(account.id, password));
      if (!mounted.current) return;
      setPassword("");
      setStatus("done");
    } catch (e) {
      const detail = e instanceof CommandError ? e.detail : undefined;
      if (mounted.current) setStatus({ error: setupFailure(errorCodeOf(e), detail, account.server, t) });
    }
  };

  const failure = typeof status === "object" ? status.error : undefined;
  const line = status === "done" ? t.saved : status === "busy" ? t.connecting : "";

  // A refusal grows the section below the field: the whole section is brought into view with it, so the answer is
  // never drawn below the visible part of a scrolled settings page.
  const statusBox = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (failure) statusBox.current?.closest("section")?.scrollIntoView({ block: "nearest" });
  }, [failure]);

  return (
    <SettingsSection title={t.changePassword} hint={t.changePasswordHint}>
      <form
        className="flex max-w-96 gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          if (status !== "busy" && password !== "") void submit();
        }}
      >
        <input
          className="input flex-1"
          type="password"
          required
          autoComplete="off"
          placeholder={t.newPassword}
          aria-label={t.newPassword}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <button type="submit" className="btn-primary h-11" disabled={status === "busy" || password === ""}>
          {t.save}
        </button>
      </form>
      <div ref={statusBox} role="status" aria-live="polite" className="mt-2 min-h-5 max-w-96 text-caption">
        {failure ? (
          <div className="rounded-md bg-bad-tint px-3.5 py-2.5 text-bad">
            <p>{failure.headline}</p>
            {failure.line && (
              <p className="mt-1 text-label break-words" title={failure.raw}>
                {failure.line}
              </p>
            )}
          </div>
        ) : (
          <p className="text-muted">{line}</p>
        )}
      </div>
    </SettingsSection>
  );
}
