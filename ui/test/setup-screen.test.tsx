import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../src/App";
import { DEFAULT_SETTINGS } from "../src/lib/mailtext";
import { LAST_ACCOUNT_KEY } from "../src/lib/storage";
import { failedServerLine } from "../src/screens/SetupScreen";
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
      "Server unreachable. Check your internet connection.",
      `Outgoing server (SMTP) ${account("x").server.smtpHost}:465 – connection refused`,
    ]);
  });

  const server = { imapHost: " imap.example.org ", imapPort: 993, imapSecurity: "tls", smtpHost: "smtp.example.org", smtpPort: 587, smtpSecurity: "starttls" } as const;
  it.each([
    ["unreachable", "IMAP: Host not found (authoritative)", "en-US", "Incoming server (IMAP) imap.example.org:993 – server name not found"],
    ["unreachable", "IMAP: could not resolve to any address", "de-DE", "Posteingangsserver (IMAP) imap.example.org:993 – Servername nicht gefunden"],
    ["unreachable", "SMTP: Connection refused (os error 111)", "de-DE", "Postausgangsserver (SMTP) smtp.example.org:587 – Verbindung abgelehnt"],
    ["timeout", "IMAP", "en-US", "Incoming server (IMAP) imap.example.org:993 – no answer (timed out)"],
    ["tls", "SMTP: certificate verify failed: self-signed certificate", "en-US",
      "Outgoing server (SMTP) smtp.example.org:587 – certificate rejected: certificate verify failed: self-signed certificate"],
    ["tls", "IMAP: wrong version number", "de-DE", "Posteingangsserver (IMAP) imap.example.org:993 – sichere Verbindung fehlgeschlagen: wrong version number"],
    ["smtpAuth", "SMTP: 535 5.7.8 bad credentials", "en-US", "Outgoing server (SMTP) smtp.example.org:587 – 535 5.7.8 bad credentials"],
    ["unreachable", "SMTP", "en-US", "Outgoing server (SMTP) smtp.example.org:587"],
    ["unknown", "bridge gone", "en-US", undefined],
    ["unknown", undefined, "en-US", undefined],
  ])("a %s failure with the detail %j reads (%s) %j", (code, detail, locale, line) => {
    expect(failedServerLine(code, detail, server, locale)).toBe(line);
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

  it("sets the SMTP port with its security and leaves the IMAP port alone", async () => {
    const el = await freshStart();
    expect(el.querySelector("fieldset")).toBeNull();
    const toggle = buttonByText(el, "Advanced")!;
    click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    const [imap, smtp] = [...el.querySelectorAll("fieldset")];
    const port = (f: Element) => f.querySelector<HTMLInputElement>('input[type="number"]')!;
    expect(port(smtp).id).toBe("SMTPserver-port");
    type(port(smtp), "2525");
    type(smtp.querySelector("select")!, "starttls");
    expect(port(smtp).value).toBe("587");
    type(smtp.querySelector("select")!, "tls");
    expect(port(smtp).value).toBe("465");
    type(imap.querySelector("select")!, "starttls");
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
    click(buttonByText(el2, "+ Add account"));
    expect(el2.querySelector("h1")?.textContent).toBe("Add another account");
    click(buttonByText(el2, "Cancel"));
    expect(el2.querySelector('[data-ui="main"]')).not.toBeNull();
  });
});
