import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../src/App";
import { DEFAULT_SETTINGS } from "../src/lib/mailtext";
import { LAST_ACCOUNT_KEY } from "../src/lib/storage";
import { portForSecurity, setupFailure } from "../src/setup/SetupScreen";
import { TEXTS_DE, TEXTS_EN } from "../src/lib/texts";
import type { ErrorCode } from "../src/lib/model";
import { account, buttonByText, click, flush, mount, type, type Mounted } from "./screen-helpers";
import { shell } from "./shell-double";

let ui: Mounted | undefined;
beforeEach(() => {
  localStorage.clear();
  shell.answer("settings_get", () => DEFAULT_SETTINGS);
});
afterEach(() => ui?.unmount());

async function freshStart(accounts: unknown = { ok: true, data: [] }) {
  ui = mount(<App />);
  shell.next("accounts_list").resolve(accounts);
  await flush();
  return ui.el;
}

const input = (el: HTMLElement, id: string) => el.querySelector<HTMLInputElement>(`#${id}`)!;
const submit = (el: HTMLElement) => {
  click(el.querySelector('button[type="submit"]'));
};

describe("set-up screen", () => {
  it("shows on a fresh start, offers no cancel, and sends the trimmed address with the password as typed", async () => {
    const el = await freshStart();
    expect(el.querySelector("h1")?.textContent).toBe("Connect your mailbox");
    expect(buttonByText(el, "Cancel")).toBeUndefined();
    type(input(el, "email"), "  anna@quenlor.com ");
    type(input(el, "password"), " secret ");
    submit(el);
    const call = shell.next("accounts_add");
    expect(call.args.input).toEqual({
      name: "",
      email: "anna@quenlor.com",
      password: " secret ",
      server: account("x").server,
    });
    expect(el.querySelector("form")?.getAttribute("aria-busy")).toBe("true");
    expect(el.querySelector('button[type="submit"]')?.textContent).toBe("Checking connection …");
  });

  it("shows the failure's text, keeps the fields, and then lands on the mail screen with the new account", async () => {
    const el = await freshStart();
    type(input(el, "email"), "anna@quenlor.com");
    type(input(el, "password"), "wrong");
    submit(el);
    shell.next("accounts_add").resolve({ ok: false, error: "auth", detail: "NO [AUTHENTICATIONFAILED]" });
    await flush();
    expect(el.textContent).toContain("Sign-in failed. Check your email address and password.");
    expect(el.textContent).not.toContain("AUTHENTICATIONFAILED");
    expect(el.querySelector('button[type="submit"]')?.textContent).toBe("Sign in");
    expect(input(el, "email").value).toBe("anna@quenlor.com");

    submit(el);
    shell.next("accounts_add").reject("bridge gone");
    await flush();
    expect(el.textContent).toContain("Unknown error.");

    submit(el);
    shell.next("accounts_add").resolve({ ok: true, data: account("a9") });
    await flush();
    expect(el.querySelector('[data-ui="main"]')).not.toBeNull();
    expect(JSON.parse(localStorage.getItem(LAST_ACCOUNT_KEY)!)).toBe("a9");
  });

  it("names the server that failed and why under the headline", async () => {
    const el = await freshStart();
    type(input(el, "email"), "anna@quenlor.com");
    type(input(el, "password"), "pw");
    submit(el);
    shell.next("accounts_add").resolve({ ok: false, error: "unreachable", detail: "SMTP: Connection refused (os error 111)" });
    await flush();
    const box = el.querySelector("[aria-live] div")!;
    expect([...box.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "No connection on this port. Check the server and port.",
      `Outgoing server (SMTP) ${account("x").server.smtpHost}:465 – connection refused – the server accepts no connections on this port`,
    ]);
    // The core's own words stay reachable, as the line's tooltip.
    expect(box.querySelectorAll("p")[1].getAttribute("title")).toBe("Connection refused (os error 111)");
  });

  // The details as the core writes them, for each cause: headline and line in both languages.
  const server = { imapHost: " imap.example.org ", imapPort: 143, imapSecurity: "starttls", smtpHost: "smtp.example.org", smtpPort: 465, smtpSecurity: "tls" } as const;
  const imap = "imap.example.org:143";
  const smtp = "smtp.example.org:465";
  it.each<[ErrorCode, string | undefined, string, string | undefined, string, string | undefined]>([
    ["unreachable", "IMAP: name not found: Host not found (authoritative)",
      "Server not found. Check the server name.", `Incoming server (IMAP) ${imap} – server name not found`,
      "Server nicht gefunden. Prüfe den Servernamen.", `Posteingangsserver (IMAP) ${imap} – Servername nicht gefunden`],
    ["unreachable", "SMTP: could not resolve to any address",
      "Server not found. Check the server name.", `Outgoing server (SMTP) ${smtp} – server name not found`,
      "Server nicht gefunden. Prüfe den Servernamen.", `Postausgangsserver (SMTP) ${smtp} – Servername nicht gefunden`],
    // A name server that does not answer is the internet connection after all.
    ["unreachable", "IMAP: name lookup failed: Host not found (non-authoritative), try again later",
      "Server unreachable. Check your internet connection.", `Incoming server (IMAP) ${imap} – the name could not be looked up – no answer from the name server`,
      "Server nicht erreichbar. Prüfe deine Internetverbindung.", `Posteingangsserver (IMAP) ${imap} – Name konnte nicht aufgelöst werden – keine Antwort vom Namensserver`],
    ["unreachable", "IMAP: Connection refused (os error 111)",
      "No connection on this port. Check the server and port.", `Incoming server (IMAP) ${imap} – connection refused – the server accepts no connections on this port`,
      "Keine Verbindung an diesem Port. Prüfe Server und Port.", `Posteingangsserver (IMAP) ${imap} – Verbindung abgelehnt – an diesem Port nimmt der Server keine Verbindung an`],
    ["unreachable", "IMAP: Network is unreachable (os error 101)",
      "Server unreachable. Check your internet connection.", `Incoming server (IMAP) ${imap} – Network is unreachable (os error 101)`,
      "Server nicht erreichbar. Prüfe deine Internetverbindung.", `Posteingangsserver (IMAP) ${imap} – Network is unreachable (os error 101)`],
    ["timeout", "IMAP: no greeting within 10 s",
      "Timed out – the server is not responding.", `Incoming server (IMAP) ${imap} – no greeting within 10\u00a0s – is this an SSL/TLS port?`,
      "Zeitüberschreitung – der Server antwortet nicht.", `Posteingangsserver (IMAP) ${imap} – keine Begrüßung innerhalb von 10\u00a0s – ist das ein SSL/TLS-Port?`],
    ["timeout", "SMTP: no answer to the TLS handshake within 10 s",
      "Timed out – the server is not responding.", `Outgoing server (SMTP) ${smtp} – no answer to the TLS handshake within 10\u00a0s`,
      "Zeitüberschreitung – der Server antwortet nicht.", `Postausgangsserver (SMTP) ${smtp} – keine Antwort auf den TLS-Verbindungsaufbau innerhalb von 10\u00a0s`],
    ["timeout", "IMAP",
      "Timed out – the server is not responding.", `Incoming server (IMAP) ${imap} – no answer (timed out)`,
      "Zeitüberschreitung – der Server antwortet nicht.", `Posteingangsserver (IMAP) ${imap} – keine Antwort (Zeitüberschreitung)`],
    ["tls", "SMTP: protocol mismatch: wrong version number (SSL routines)",
      "Security and port do not match. Check both under Advanced.", `Outgoing server (SMTP) ${smtp} – the server answers without TLS – is this a STARTTLS port?`,
      "Sicherheit und Port passen nicht zusammen. Prüfe beides unter „Erweitert“.", `Postausgangsserver (SMTP) ${smtp} – der Server antwortet ohne TLS – ist das ein STARTTLS-Port?`],
    ["unreachable", "IMAP: connection closed during the TLS handshake",
      "Security and port do not match. Check both under Advanced.", `Incoming server (IMAP) ${imap} – the server ended the connection during the TLS handshake – is this a STARTTLS port?`,
      "Sicherheit und Port passen nicht zusammen. Prüfe beides unter „Erweitert“.", `Posteingangsserver (IMAP) ${imap} – der Server hat die Verbindung beim TLS-Aufbau beendet – ist das ein STARTTLS-Port?`],
    ["unreachable", "IMAP: unexpected greeting: Status { tag: None, status: \"220\" }",
      "Unexpected answer from the server. Check the port.", `Incoming server (IMAP) ${imap} – the server does not answer as an IMAP server – is the port right?`,
      "Unerwartete Antwort vom Server. Prüfe den Port.", `Posteingangsserver (IMAP) ${imap} – der Server antwortet nicht wie ein IMAP-Server – stimmt der Port?`],
    ["tls", "SMTP: certificate verify failed: self-signed certificate",
      "Secure connection failed (certificate).", `Outgoing server (SMTP) ${smtp} – certificate not trusted (self-signed certificate)`,
      "Sichere Verbindung fehlgeschlagen (Zertifikat).", `Postausgangsserver (SMTP) ${smtp} – Zertifikat nicht vertrauenswürdig (self-signed certificate)`],
    ["tls", "IMAP: certificate verify failed: hostname mismatch",
      "Secure connection failed (certificate).", `Incoming server (IMAP) ${imap} – the certificate is for another name (hostname mismatch)`,
      "Sichere Verbindung fehlgeschlagen (Zertifikat).", `Posteingangsserver (IMAP) ${imap} – das Zertifikat gilt für einen anderen Namen (hostname mismatch)`],
    ["tls", "IMAP: sslv3 alert handshake failure (SSL routines)",
      "Secure connection failed.", `Incoming server (IMAP) ${imap} – secure connection failed: sslv3 alert handshake failure (SSL routines)`,
      "Sichere Verbindung fehlgeschlagen.", `Posteingangsserver (IMAP) ${imap} – sichere Verbindung fehlgeschlagen: sslv3 alert handshake failure (SSL routines)`],
    ["smtpAuth", "SMTP: 535 5.7.8 bad credentials",
      "Sign-in to the outgoing server (SMTP) failed.", `Outgoing server (SMTP) ${smtp} – 535 5.7.8 bad credentials`,
      "Anmeldung am Postausgangsserver (SMTP) fehlgeschlagen.", `Postausgangsserver (SMTP) ${smtp} – 535 5.7.8 bad credentials`],
    ["unreachable", "SMTP",
      "Server unreachable. Check your internet connection.", `Outgoing server (SMTP) ${smtp}`,
      "Server nicht erreichbar. Prüfe deine Internetverbindung.", `Postausgangsserver (SMTP) ${smtp}`],
    ["unknown", "bridge gone", "Unknown error.", undefined, "Unbekannter Fehler.", undefined],
    ["unknown", undefined, "Unknown error.", undefined, "Unbekannter Fehler.", undefined],
  ])("%s %j", (code, detail, en, enLine, de, deLine) => {
    const [inEnglish, inGerman] = [TEXTS_EN, TEXTS_DE].map((t) => setupFailure(code, detail, server, t));
    expect([inEnglish.headline, inEnglish.line]).toEqual([en, enLine]);
    expect([inGerman.headline, inGerman.line]).toEqual([de, deLine]);
  });

  it("takes an SMTP server that cannot be reached on the IMAP server's host for a port problem", () => {
    const same = { ...server, smtpHost: "IMAP.example.org" };
    const detail = "SMTP: No route to host (os error 113)";
    expect(setupFailure("unreachable", detail, same, TEXTS_EN)).toEqual({
      headline: "No connection on this port. Check the server and port.",
      line: "Outgoing server (SMTP) IMAP.example.org:465 – no connection on this port (No route to host (os error 113)), although the incoming server on the same host answers",
      raw: "No route to host (os error 113)",
    });
    // On another host it may well be the network.
    expect(setupFailure("unreachable", detail, server, TEXTS_EN).headline).toBe("Server unreachable. Check your internet connection.");
  });

  it("cancels a running check by its id, on the first start too, and stays on the form", async () => {
    const el = await freshStart();
    type(input(el, "email"), "anna@quenlor.com");
    type(input(el, "password"), "pw");
    submit(el);
    const call = shell.next("accounts_add");
    const id = call.args.opId as string;
    expect(id).toMatch(/\S{8,}/);
    const cancel = buttonByText(el, "Cancel")!;
    expect(cancel.disabled).toBe(false);
    click(cancel);
    expect(shell.next("mail_undo").args).toEqual({ opId: id });
    call.resolve({ ok: false, error: "unknown", detail: "cancelled" });
    await flush();
    expect(el.querySelector("[aria-live] div")).toBeNull();
    expect(el.querySelector("form")?.getAttribute("aria-busy")).toBe("false");
    expect(buttonByText(el, "Cancel")).toBeUndefined();
    expect(document.activeElement).toBe(el.querySelector('button[type="submit"]'));
    expect(input(el, "email").value).toBe("anna@quenlor.com");

    // A cancel that comes after the check passed: the account is there, and the screen is done.
    submit(el);
    const second = shell.next("accounts_add");
    expect(second.args.opId).not.toBe(id);
    click(buttonByText(el, "Cancel"));
    shell.next("mail_undo").resolve({ ok: false, error: "unknown", detail: "already done" });
    second.resolve({ ok: true, data: account("a7") });
    await flush();
    expect(el.querySelector('[data-ui="main"]')).not.toBeNull();
  });

  it.each<["imap" | "smtp", number, "tls" | "starttls", "tls" | "starttls", number]>([
    ["imap", 993, "tls", "starttls", 143],
    ["imap", 143, "starttls", "tls", 993],
    ["imap", 10993, "tls", "starttls", 10993],
    ["smtp", 465, "tls", "starttls", 587],
    ["smtp", 587, "starttls", "tls", 465],
    ["smtp", 44233, "tls", "starttls", 44233],
    // The other server's standard port is no standard for this one.
    ["smtp", 993, "tls", "starttls", 993],
  ])("%s port %i going from %s to %s is %i", (kind, port, from, to, expected) => {
    expect(portForSecurity(kind, port, from, to)).toBe(expected);
  });

  it("fills the name from a role address until the user types one, and again once it is cleared", async () => {
    const el = await freshStart();
    type(input(el, "email"), "support@quenlor.com");
    expect(input(el, "name").value).toBe("Support | Quenlor");
    type(input(el, "name"), "Anna");
    type(input(el, "email"), "info@quenlor.com");
    expect(input(el, "name").value).toBe("Anna");
    type(input(el, "name"), "");
    type(input(el, "email"), "hello@quenlor.com");
    expect(input(el, "name").value).toBe("Hallo | Quenlor");
    type(input(el, "email"), "anna@example.org");
    expect(input(el, "name").value).toBe("");
  });

  it("moves either port with its security only while it is the standard one", async () => {
    const el = await freshStart();
    expect(el.querySelector("fieldset")).toBeNull();
    const toggle = buttonByText(el, "Advanced")!;
    click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    const [imap, smtp] = [...el.querySelectorAll("fieldset")];
    const port = (f: Element) => f.querySelector<HTMLInputElement>('input[type="number"]')!;
    const security = (f: Element) => f.querySelector("select")!;
    expect(port(smtp).id).toBe("SMTPserver-port");
    type(security(imap), "starttls");
    expect(port(imap).value).toBe("143");
    type(security(smtp), "starttls");
    expect(port(smtp).value).toBe("587");
    type(security(smtp), "tls");
    expect(port(smtp).value).toBe("465");
    // A port the user typed is never overwritten.
    type(port(smtp), "44233");
    type(security(smtp), "starttls");
    type(security(smtp), "tls");
    expect(port(smtp).value).toBe("44233");
    type(port(imap), "1143");
    type(security(imap), "tls");
    expect(port(imap).value).toBe("1143");
    type(port(imap), "143");
    type(security(imap), "starttls");
    expect(port(imap).value).toBe("143");
    type(security(imap), "tls");
    expect(port(imap).value).toBe("993");
    // An emptied port stays empty, and the form refuses it.
    type(el.querySelector("#email")!, "mia@quenlor.com");
    type(el.querySelector("#password")!, "pw");
    expect(el.querySelector("form")!.checkValidity()).toBe(true);
    type(port(imap), "");
    expect(port(imap).value).toBe("");
    expect(el.querySelector("form")!.checkValidity()).toBe(false);
    type(port(imap), "143");
    expect(port(imap).value).toBe("143");
    expect(el.querySelector("form")!.checkValidity()).toBe(true);
  });

  it("is shown when the account list fails, and with accounts it offers cancel while adding", async () => {
    const el = await freshStart({ ok: false, error: "storage" });
    expect(el.querySelector("h1")?.textContent).toBe("Connect your mailbox");
    ui!.unmount();

    const el2 = await freshStart({ ok: true, data: [account("a1")] });
    expect(el2.querySelector('[data-ui="main"]')).not.toBeNull();
    click(el2.querySelector('[aria-haspopup="menu"]'));
    click(buttonByText(el2, "Add account"));
    expect(el2.querySelector("h1")?.textContent).toBe("Add another account");
    click(buttonByText(el2, "Cancel"));
    expect(el2.querySelector('[data-ui="main"]')).not.toBeNull();
  });
});
