import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { MAIL_SITE_URL, WEBMAIL_URL } from "../src/lib/mailtext";
import type { Account, Settings } from "../src/lib/model";
import { TEXTS_DE } from "../src/lib/texts";
import { SettingsDialog, type SettingsDialogProps } from "../src/settings/SettingsDialog";
import { account, buttonByText, byLabel, click, flush, mount, type, type Mounted } from "./screen-helpers";
import { shell } from "./shell-double";

const SETTINGS: Settings = { theme: "system", conversations: true, autostart: false, closeToTray: true };

let ui: Mounted | undefined;
beforeEach(() => {
  localStorage.clear();
  shell.answer("settings_get", () => SETTINGS);
  shell.answer("mail_folders", () => ({ ok: true, data: [] }));
  shell.answer("mail_list", () => ({ ok: false, error: "unreachable" }));
  shell.answer("set_unread", () => null);
});
afterEach(() => {
  ui?.unmount();
  ui = undefined;
  vi.useRealTimers();
});

/** The dialog alone (German texts), with every callback recorded. */
function dialog(over: Partial<SettingsDialogProps> = {}) {
  const props: SettingsDialogProps = {
    settings: SETTINGS,
    accounts: [account("a1")],
    initialAccount: "a1",
    onSettings: vi.fn(),
    onAccount: vi.fn(),
    onRemoveAccount: vi.fn(),
    onUpdate: vi.fn(() => Promise.resolve()),
    onClose: vi.fn(),
    ...over,
  };
  ui = mount(<SettingsDialog {...props} />);
  return { el: ui.el, props };
}

/** The whole program (English texts) with the settings dialog opened from the sidebar. */
async function appWithSettings(accounts: Account[]) {
  ui = mount(<App />);
  shell.next("accounts_list").resolve({ ok: true, data: accounts });
  await flush();
  click(byLabel(ui.el, "Settings"));
  await flush();
  return ui.el;
}

function leave(el: Element) {
  act(() => {
    el.dispatchEvent(new FocusEvent("focusout", { bubbles: true }));
  });
}

function typeText(area: HTMLTextAreaElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, value);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const field = (el: ParentNode, label: string) => byLabel(el, label) as HTMLInputElement;
const fields = (el: ParentNode, label: string) => [...el.querySelectorAll<HTMLInputElement>(`[aria-label="${label}"]`)];
const toggle = (el: ParentNode, label: string) =>
  [...el.querySelectorAll("label")].find((l) => l.textContent?.startsWith(label))!.querySelector("input")!;
const tab = (el: ParentNode, label: string) => buttonByText(el.querySelector("nav")!, label);

describe("settings dialog frame", () => {
  it("opens on the first tab, switches tabs, and closes on Escape and the close button only", () => {
    const { el, props } = dialog();
    const frame = el.querySelector("dialog")!;
    expect(frame.open).toBe(true);
    expect(frame.getAttribute("aria-label")).toBe("Einstellungen");
    expect(tab(el, "Allgemein")!.getAttribute("aria-current")).toBe("page");
    expect(el.textContent).toContain("Darstellung");

    click(tab(el, "Tastenkürzel"));
    expect(tab(el, "Allgemein")!.getAttribute("aria-current")).toBeNull();
    const rows = [...el.querySelectorAll("tr")].map((r) => r.textContent);
    expect(rows).toHaveLength(TEXTS_DE.shortcutList.length); // every shortcut, one row each
    expect(rows[5]).toBe("Entf/#Löschen");
    expect(el.querySelectorAll("tr")[5].querySelectorAll("kbd")).toHaveLength(2);

    const cancel = new Event("cancel", { cancelable: true });
    act(() => {
      frame.dispatchEvent(cancel);
    });
    expect(cancel.defaultPrevented).toBe(true);
    click(byLabel(el, "Schließen"));
    expect(props.onClose).toHaveBeenCalledTimes(2);
    click(frame);
    expect(props.onClose).toHaveBeenCalledTimes(2);
  });

  it("shows account chips only with several accounts and starts the fields afresh for another account", () => {
    let { el } = dialog({ initialTab: "account" });
    expect(el.querySelector('[role="tablist"]')).toBeNull();
    ui!.unmount();

    ({ el } = dialog({
      initialTab: "account",
      initialAccount: "a2",
      accounts: [account("a1", { name: "Anna" }), account("a2", { name: "Ben" })],
    }));
    const chips = [...el.querySelectorAll('[role="tab"]')];
    expect(chips.map((c) => [c.textContent, c.getAttribute("aria-selected")])).toEqual([
      ["a1@quenlor.com", "false"],
      ["a2@quenlor.com", "true"],
    ]);
    type(field(el, "Absendername"), "Ben typed");
    click(chips[0]);
    expect(field(el, "Absendername").value).toBe("Anna");
    click(chips[1]);
    expect(field(el, "Absendername").value).toBe("Ben");
  });

  it("opens with Ctrl+, and for a command event other than compose; single keys do nothing while it is open", async () => {
    ui = mount(<App />);
    shell.next("accounts_list").resolve({ ok: true, data: [account("a1")] });
    await flush();
    const el = ui.el;
    const key = (k: string, init: KeyboardEventInit = {}) =>
      act(() => {
        window.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));
      });
    key(",", { ctrlKey: true });
    expect(el.querySelector('[data-ui="settings"]')).not.toBeNull();
    key("?");
    expect(el.querySelector('dialog[aria-label="Keyboard shortcuts"]')).toBeNull();
    click(byLabel(el, "Close"));
    expect(el.querySelector('[data-ui="settings"]')).toBeNull();

    act(() => shell.emit("mail-event", { type: "command", command: "compose" }));
    expect(el.querySelector('[data-ui="settings"]')).toBeNull();
    act(() => shell.emit("mail-event", { type: "command", command: "settings" }));
    expect(el.querySelector('[data-ui="settings"]')).not.toBeNull();
  });

  it("opens the webmail and the mail server's site", () => {
    const { el } = dialog({ initialTab: "account" });
    click(buttonByText(el, "Webmail öffnen"));
    click(buttonByText(el, "Postfach-Einstellungen"));
    expect(shell.pending("open_external").map((c) => c.args.url)).toEqual([WEBMAIL_URL, MAIL_SITE_URL]);
  });
});

describe("general settings", () => {
  it.each([
    ["Light", { theme: "light" }],
    ["Group by conversation", { conversations: false }],
    ["Start at login", { autostart: true }],
    ["Keep running in the tray when closed", { closeToTray: false }],
  ] as const)("%s sends its patch and follows the stored settings", async (label, patch) => {
    const el = await appWithSettings([account("a1")]);
    const control = label === "Light" ? buttonByText(el, label)! : toggle(el, label);
    const on = () =>
      control instanceof HTMLInputElement ? control.checked : control.getAttribute("aria-checked") === "true";
    const before = on();
    click(control);
    const call = shell.next("settings_set");
    expect(call.args).toEqual({ patch });
    expect(on()).toBe(before); // the switch moves once the native side has answered
    call.resolve({ ...SETTINGS, ...patch });
    await flush();
    expect(on()).toBe(!before);
  });

  it("a refused settings change leaves the switches as they were and says why until a change is stored", async () => {
    const el = await appWithSettings([account("a1")]);
    const alert = () => el.querySelector('[data-ui="settings"] [role="alert"]')?.textContent;
    click(toggle(el, "Start at login"));
    shell.next("settings_set").reject('{"ok":false,"error":"storage","detail":"No space left on device (os error 28)"}');
    await flush();
    expect(toggle(el, "Start at login").checked).toBe(false);
    expect(buttonByText(el, "System")!.getAttribute("aria-checked")).toBe("true");
    expect(alert()).toBe("Settings could not be saved: No space left on device (os error 28)");
    click(toggle(el, "Start at login"));
    shell.next("settings_set").reject("denied");
    await flush();
    expect(alert()).toBe("Settings could not be saved: denied");
    click(toggle(el, "Start at login"));
    shell.next("settings_set").resolve({ ...SETTINGS, autostart: true });
    await flush();
    expect(alert()).toBeUndefined();
    expect(toggle(el, "Start at login").checked).toBe(true);
  });

  it("asks whether it is the mail handler, registers on request, and asks again when the window regains focus", async () => {
    const { el } = dialog();
    shell.next("is_default_mail_client").resolve(false);
    await flush();
    click(buttonByText(el, "Als Standard festlegen"));
    shell.next("make_default_mail_client").reject("xdg-mime failed");
    await flush();
    expect(buttonByText(el, "Als Standard festlegen")).toBeDefined();

    act(() => {
      window.dispatchEvent(new Event("focus"));
      window.dispatchEvent(new Event("focus"));
    });
    const [older, newer] = shell.pending("is_default_mail_client");
    newer.resolve(true);
    older.resolve(false); // an older answer arriving later changes nothing
    await flush();
    expect(el.textContent).toContain("Ist Standard");
    expect(buttonByText(el, "Als Standard festlegen")).toBeUndefined();
  });
});

describe("account settings", () => {
  it("saves a changed name or signature when the field is left, and nothing when unchanged or refused", async () => {
    const { el, props } = dialog({ initialTab: "account", accounts: [account("a1", { name: "Anna", signature: "A." })] });
    leave(field(el, "Absendername"));
    expect(shell.pending("accounts_update")).toHaveLength(0);

    type(field(el, "Absendername"), "");
    leave(field(el, "Absendername"));
    const name = shell.next("accounts_update");
    expect(name.args).toEqual({ id: "a1", patch: { name: "" } });
    name.resolve({ ok: true, data: account("a1", { name: "Anna", signature: "A." }) });
    await flush();
    expect(props.onAccount).toHaveBeenCalledWith(account("a1", { name: "Anna", signature: "A." }));
    expect(field(el, "Absendername").value).toBe(""); // the field keeps what was typed

    typeText(field(el, "Signatur") as unknown as HTMLTextAreaElement, "Gruß\nAnna");
    leave(field(el, "Signatur"));
    const sig = shell.next("accounts_update");
    expect(sig.args).toEqual({ id: "a1", patch: { signature: "Gruß\nAnna" } });
    sig.resolve({ ok: false, error: "storage" });
    await flush();
    expect(props.onAccount).toHaveBeenCalledTimes(1);
    expect(field(el, "Signatur").value).toBe("Gruß\nAnna");
  });

  it("an older reply never replaces the account of a newer change", async () => {
    const { el, props } = dialog({ initialTab: "account" });
    click(toggle(el, "Bei neuen Mails benachrichtigen"));
    type(field(el, "Absendername"), "Neu");
    leave(field(el, "Absendername"));
    const [notify, name] = shell.pending("accounts_update");
    expect(notify.args.patch).toEqual({ notify: false });
    name.resolve({ ok: true, data: account("a1", { name: "Neu", notify: false }) });
    notify.resolve({ ok: true, data: account("a1", { notify: false }) });
    await flush();
    expect(props.onAccount).toHaveBeenCalledTimes(1);
    expect(props.onAccount).toHaveBeenLastCalledWith(account("a1", { name: "Neu", notify: false }));
  });

  it("shows the saved note for 1500 ms from the first of several saves", async () => {
    vi.useFakeTimers();
    shell.answer("accounts_update", (args) => ({ ok: true, data: account("a1", args.patch as Partial<Account>) }));
    const { el } = dialog({ initialTab: "account" });
    const note = () => [...el.querySelectorAll('[role="status"]')].some((s) => s.textContent === "Gespeichert");
    click(toggle(el, "Bei neuen Mails benachrichtigen"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(note()).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    click(toggle(el, "Bei neuen Mails benachrichtigen"));
    await act(() => vi.advanceTimersByTimeAsync(499));
    expect(note()).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(note()).toBe(false);
  });

  it("fills a new alias row's name for a role address, saves rows on leaving and at once on removal", async () => {
    const { el } = dialog({
      initialTab: "account",
      accounts: [account("a1", { name: "Anna", aliases: [{ name: "Anna A.", address: "anna@quenlor.de" }] })],
    });
    click(buttonByText(el, "Adresse hinzufügen"));
    expect(shell.pending("accounts_update")).toHaveLength(0);
    expect(fields(el, "Name").map((f) => f.value)).toEqual(["Anna A.", "Anna"]);

    // the new row's name is the account's: the role-and-brand label takes its place, and follows the address
    type(fields(el, "Adresse")[1], "support@quenlor.com");
    expect(fields(el, "Name")[1].value).toBe("Support | Quenlor");
    type(fields(el, "Adresse")[1], "hello@quenlor.com");
    expect(fields(el, "Name")[1].value).toBe("Hallo | Quenlor");
    // a name the user typed is never replaced
    type(fields(el, "Adresse")[0], "info@quenlor.com");
    expect(fields(el, "Name")[0].value).toBe("Anna A.");

    leave(fields(el, "Adresse")[1]);
    expect(shell.next("accounts_update").args).toEqual({
      id: "a1",
      patch: {
        aliases: [
          { name: "Anna A.", address: "info@quenlor.com" },
          { name: "Hallo | Quenlor", address: "hello@quenlor.com" },
        ],
      },
    });
    click(byLabel(el, "Entfernen"));
    expect(shell.pending("accounts_update")[1].args.patch).toEqual({
      aliases: [{ name: "Hallo | Quenlor", address: "hello@quenlor.com" }],
    });
    expect(fields(el, "Adresse").map((f) => f.value)).toEqual(["hello@quenlor.com"]);
  });

  it.each([
    ["a wrong password", { ok: false, error: "auth" }, "Anmeldung fehlgeschlagen. Prüfe E-Mail-Adresse und Passwort.", undefined],
    [
      "the server's answer",
      { ok: false, error: "auth", detail: "IMAP: AUTHENTICATIONFAILED Authentication failed." },
      "Anmeldung fehlgeschlagen. Prüfe E-Mail-Adresse und Passwort.",
      "Posteingangsserver (IMAP) mail.quenlor.com:993 – AUTHENTICATIONFAILED Authentication failed.",
    ],
    [
      "the server named by its cause",
      { ok: false, error: "unreachable", detail: "SMTP: name not found: mail.quenlor.com" },
      "Server nicht gefunden. Prüfe den Servernamen.",
      "Postausgangsserver (SMTP) mail.quenlor.com:465 – Servername nicht gefunden",
    ],
    ["a refused call", "bridge gone", "Unbekannter Fehler.", undefined],
  ])("a password change shows its progress and %s under the form", async (_, failure, text, line) => {
    const { el } = dialog({ initialTab: "account" });
    const input = field(el, "Neues Passwort");
    const save = buttonByText(el, "Speichern")!;
    expect(save.disabled).toBe(true);
    type(input, "n3u");
    click(save);
    const first = shell.next("accounts_set_password");
    expect(first.args).toEqual({ id: "a1", password: "n3u" });
    expect(save.disabled).toBe(true);
    expect(el.textContent).toContain("Verbindung wird geprüft …");
    if (typeof failure === "string") first.reject(failure);
    else first.resolve(failure);
    await flush();
    const status = [...el.querySelectorAll('[role="status"]')].find((s) => s.textContent?.startsWith(text))!;
    // the refusal stands in the error box with the headline and, where the core named the server, its line
    expect([...status.querySelectorAll(".text-bad p")].map((p) => p.textContent)).toEqual(line ? [text, line] : [text]);
    expect(input.value).toBe("n3u");

    click(save);
    shell.next("accounts_set_password").resolve({ ok: true, data: true });
    await flush();
    expect(input.value).toBe("");
    expect(el.textContent).not.toContain(text);
    expect(el.textContent).toContain("Gespeichert");
  });

  it("removing the account asks first, then closes the dialog and drops the account", async () => {
    const el = await appWithSettings([account("a1"), account("a2")]);
    click(buttonByText(el.querySelector("dialog nav")!, "Accounts"));
    click(el.querySelectorAll('[role="tab"]')[1]);
    click(buttonByText(el.querySelector("dialog")!, "Remove account"));
    const confirm = shell.next("confirm");
    expect(confirm.args).toEqual({
      text: "Remove a2@quenlor.com from this device? Nothing is deleted on the server.",
      ok: "Remove account",
      cancel: "Cancel",
    });
    confirm.resolve(true);
    await flush();
    expect(shell.next("accounts_remove").args).toEqual({ id: "a2" });
    expect(el.querySelector("dialog")).not.toBeNull();
    shell.next("accounts_remove").resolve({ ok: true, data: true });
    await flush();
    expect(el.querySelector("dialog")).toBeNull();
    expect(el.textContent).not.toContain("a2@quenlor.com");
  });

  it("a changed account replaces its entry in the main screen; adding a further account opens the set-up", async () => {
    const el = await appWithSettings([account("a1"), account("a2")]);
    click(buttonByText(el.querySelector("dialog nav")!, "Accounts"));
    type(field(el, "Sender name"), "Renamed");
    leave(field(el, "Sender name"));
    shell.next("accounts_update").resolve({ ok: true, data: account("a1", { name: "Renamed" }) });
    await flush();
    expect(el.querySelector("aside")!.textContent).toContain("Renamed");
    expect(el.querySelectorAll('[role="tab"]')).toHaveLength(2);

    click(buttonByText(el, "Add account"));
    await flush();
    expect(el.querySelector("h1")?.textContent).toBe("Add another account");
  });
});
