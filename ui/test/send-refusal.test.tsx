import { act } from "react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { App } from "../src/App";
import { DEFAULT_SETTINGS } from "../src/lib/mailtext";
import { account, buttonByText, click, flush, mount, page, type, type Mounted } from "./screen-helpers";
import { shell } from "./shell-double";

let ui: Mounted | undefined;
beforeEach(() => {
  localStorage.clear();
  shell.answer("settings_get", () => DEFAULT_SETTINGS);
  shell.answer("mail_folders", () => ({ ok: true, data: [] }));
  shell.answer("set_unread", () => null);
  shell.answer("mail_list", () => ({ ok: true, data: page([]) }));
  shell.answer("drafts_save_server", () => ({ ok: false, error: "unreachable" }));
});
afterEach(() => ui?.unmount());

// the first line of each notice (its text; the detail and action follow)
const notices = (el: HTMLElement) =>
  [...el.querySelectorAll('[data-ui="toasts"] [role="status"]')].map((n) => n.textContent ?? "");

// The app with one account and no pending drafts; its root element.
async function open(): Promise<HTMLElement> {
  ui = mount(<App />);
  shell.next("accounts_list").resolve({ ok: true, data: [account("a1")] });
  await flush();
  shell.next("drafts_pending").resolve([]);
  await flush();
  return ui.el;
}

// Composes and sends a message to anna@x.de, which the shell accepts as `opId` and then reports done with `outcome`.
async function sendWith(el: HTMLElement, outcome: { opId: string; ok: boolean; error?: string; detail: string }) {
  click(buttonByText(el, "Compose"));
  await flush();
  type(el.querySelector<HTMLInputElement>("#c-to")!, "anna@x.de,");
  click(buttonByText(el.querySelector("dialog")!, "Send"));
  await flush();
  shell.next("mail_send").resolve({ ok: true, data: { opId: outcome.opId, delayMs: 5000 } });
  await flush();
  act(() => shell.emit("mail-event", { type: "opDone", kind: "send", ...outcome }));
  await flush();
}

it("a refused recipient and a refused message are told apart, each with the server's reply", async () => {
  const el = await open();
  const refusals = [
    ["op1", "RCPT TO:<anna@x.de>: 550 5.1.1 Unknown user", "The server rejected the message. Check the recipients."],
    ["op2", "end of DATA: 500 5.0.0 Line too long", "The server refused the message because of its content or a server policy."],
  ];
  for (const [opId, detail] of refusals) await sendWith(el, { opId, ok: false, error: "smtpRejected", detail });
  const shown = notices(el).filter((n) => n.startsWith("Sending failed"));
  expect(shown).toHaveLength(2);
  for (const [i, [, detail, text]] of refusals.entries()) {
    expect(shown[i].startsWith(`Sending failed: ${text}`)).toBe(true);
    expect(shown[i]).toContain(detail);
  }
});

it("a send cut after its last byte may have gone out; a sent message says whether its copy waits or is lost", async () => {
  const el = await open();
  const outcomes = [
    { opId: "op1", ok: false, error: "unreachable", detail: "no reply to the end of DATA: connection closed by the server" },
    { opId: "op2", ok: true, detail: "copy in Sent not filed: Unreachable: Connection refused" },
    { opId: "op3", ok: true, detail: "copy not in Sent: TooLarge: [TOOBIG] Message too large" },
  ];
  for (const outcome of outcomes) await sendWith(el, outcome);
  const shown = notices(el);
  const maybe = shown.filter((n) => n.startsWith("May have been sent: "));
  expect(maybe).toHaveLength(1);
  expect(maybe[0]).toContain("Check whether it arrived before you send it again.");
  expect(maybe[0]).toContain("no reply to the end of DATA");
  expect(maybe[0]).toContain("Try again");
  expect(shown.some((n) => n.startsWith("Sending failed"))).toBe(false);
  expect(shown.some((n) => n.startsWith("Message sent. Its copy in “Sent” could not be filed yet; it will be filed later."))).toBe(
    true,
  );
  expect(shown.some((n) => n.startsWith("Message sent. Its copy could not be filed in “Sent” and is not there."))).toBe(true);
});
