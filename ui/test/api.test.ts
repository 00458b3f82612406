import { describe, expect, it, vi } from "vitest";
import {
  api,
  appVersion,
  callEnveloped,
  canSelfUpdate,
  checkForUpdate,
  CommandError,
  DOWNLOAD_EVENT,
  errorCodeOf,
  failureReason,
  HAS_SHELL,
  languageTag,
  restartApp,
  subscribe,
  unwrapReply,
} from "../src/lib/api";
import { DEFAULT_SETTINGS } from "../src/lib/mailtext";
import type { Draft, MessageDetail } from "../src/lib/model";
import { settle, shell } from "./shell-double";

const ref = { accountId: "a1", folder: "INBOX", uid: 42 };

function draft(over: Partial<Draft> = {}): Draft {
  return {
    id: "d1",
    accountId: "a1",
    from: "a@b.de",
    to: ["c@d.de"],
    cc: [],
    bcc: [],
    subject: "Hallo",
    html: "<p>Hi</p>",
    attachments: [],
    updatedAt: 0,
    ...over,
  };
}

describe("the reply envelope", () => {
  it("runs with the shell's bridge", () => expect(HAS_SHELL).toBe(true));

  it("passes envelopes through and turns a rejected call into the code unknown", async () => {
    const ok = callEnveloped("accounts_list");
    const failed = callEnveloped("accounts_list");
    const rejected = callEnveloped("accounts_add", { input: {} });
    shell.next().resolve({ ok: true, data: [] });
    shell.next().resolve({ ok: false, error: "auth", detail: "NO [AUTHENTICATIONFAILED]" });
    shell.next().reject("missing field `email`");
    expect(await ok).toEqual({ ok: true, data: [] });
    expect(await failed).toEqual({ ok: false, error: "auth", detail: "NO [AUTHENTICATIONFAILED]" });
    expect(await rejected).toEqual({ ok: false, error: "unknown", detail: "missing field `email`" });
  });

  it("words an Error rejection by its message", async () => {
    const p = api.accounts.remove("x");
    shell.next().reject(new Error("bridge gone"));
    expect(await p).toEqual({ ok: false, error: "unknown", detail: "bridge gone" });
  });

  it("unwrapReply returns data or throws a CommandError carrying the code", async () => {
    expect(await unwrapReply(Promise.resolve({ ok: true as const, data: 5 }))).toBe(5);
    const caught = (await unwrapReply(Promise.resolve({ ok: false as const, error: "timeout" as const })).catch(
      (e: unknown) => e,
    )) as CommandError;
    expect(caught).toBeInstanceOf(CommandError);
    expect(caught.message).toBe("timeout");
    expect(errorCodeOf(caught)).toBe("timeout");
    expect(errorCodeOf(new Error("x"))).toBe("unknown");
    expect(errorCodeOf("timeout")).toBe("unknown");
  });

  it("failureReason takes the detail (else the code) of a rejection that is a failure envelope, else its text", () => {
    expect(failureReason('{"ok":false,"error":"storage","detail":"No space left on device (os error 28)"}')).toBe(
      "No space left on device (os error 28)",
    );
    expect(failureReason('{"ok":false,"error":"storage"}')).toBe("storage");
    expect(failureReason(new Error("command `x` failed: boom"))).toBe("command `x` failed: boom");
    expect(failureReason('{"ok":true,"data":1}')).toBe('{"ok":true,"data":1}');
    expect(failureReason("invalid args `id`")).toBe("invalid args `id`");
  });

  it("a rejected accounts_add unwraps to the code unknown", async () => {
    const p = unwrapReply(api.accounts.add({ name: "", email: "a@b.de", password: "pw", server: {} as never }));
    shell.next("accounts_add").reject("invalid type: null, expected a string");
    expect(errorCodeOf(await p.catch((e) => e))).toBe("unknown");
  });

  it("lets replies arrive in any order, each to its own caller", async () => {
    const first = api.mail.list("a1", "INBOX", { cachedOnly: true });
    const second = api.mail.list("a1", "INBOX");
    const [c1, c2] = shell.pending("mail_list");
    c2.resolve({ ok: true, data: { folder: "INBOX", total: 2, messages: [], hasMore: false, fromCache: false } });
    expect((await second).ok).toBe(true);
    c1.resolve({ ok: false, error: "unreachable" });
    expect(await first).toEqual({ ok: false, error: "unreachable" });
  });
});

describe("command names and arguments", () => {
  it.each<[string, () => unknown, string, Record<string, unknown>]>([
    ["settings.get", () => api.settings.get(), "settings_get", {}],
    ["settings.set", () => api.settings.set({ theme: "dark" }), "settings_set", { patch: { theme: "dark" } }],
    ["isDefaultMailClient", () => api.settings.isDefaultMailClient(), "is_default_mail_client", {}],
    ["makeDefaultMailClient", () => api.settings.makeDefaultMailClient(), "make_default_mail_client", {}],
    ["accounts.list", () => api.accounts.list(), "accounts_list", {}],
    ["accounts.update", () => api.accounts.update("a1", { notify: false }), "accounts_update", { id: "a1", patch: { notify: false } }],
    ["accounts.setPassword", () => api.accounts.setPassword("a1", "pw"), "accounts_set_password", { id: "a1", password: "pw" }],
    ["accounts.remove", () => api.accounts.remove("a1"), "accounts_remove", { id: "a1" }],
    ["mail.folders cached", () => api.mail.folders("a1", true), "mail_folders", { accountId: "a1", cachedOnly: true }],
    ["mail.folders", () => api.mail.folders("a1"), "mail_folders", { accountId: "a1" }],
    ["mail.list", () => api.mail.list("a1", "INBOX"), "mail_list", { accountId: "a1", folder: "INBOX" }],
    ["mail.list older", () => api.mail.list("a1", "INBOX", { before: 9 }), "mail_list", { accountId: "a1", folder: "INBOX", opts: { before: 9 } }],
    ["mail.search", () => api.mail.search("a1", "INBOX", "x"), "mail_search", { accountId: "a1", folder: "INBOX", query: "x" }],
    ["mail.get", () => api.mail.get(ref), "mail_get", { message: ref }],
    ["mail.bulk", () => api.mail.bulk([ref], { kind: "move", target: "Archiv" }), "mail_bulk", { messages: [ref], action: { kind: "move", target: "Archiv" } }],
    ["mail.undo", () => api.mail.undo("op1"), "mail_undo", { opId: "op1" }],
    ["mail.saveAttachment", () => api.mail.saveAttachment(ref, 1), "mail_save_attachment", { message: ref, index: 1 }],
    ["mail.openAttachment", () => api.mail.openAttachment(ref, 0), "mail_open_attachment", { message: ref, index: 0 }],
    ["mail.pickAttachments", () => api.mail.pickAttachments(), "mail_pick_attachments", {}],
    ["drafts.discard", () => api.drafts.discard(draft({ html: "<script>x</script>" })), "drafts_discard", { draft: draft({ html: "<script>x</script>" }) }],
    ["drafts.saveLocal", () => api.drafts.saveLocal(draft({ html: "<img src=x>" })), "drafts_save_local", { draft: draft({ html: "<img src=x>" }) }],
    ["drafts.open", () => api.drafts.open(ref), "drafts_open", { message: ref }],
    ["drafts.pending", () => api.drafts.pending(), "drafts_pending", {}],
    ["contacts.suggest", () => api.contacts.suggest("an"), "contacts_suggest", { query: "an" }],
    ["app.setUnread", () => api.app.setUnread(3), "set_unread", { count: 3 }],
    ["app.openExternal", () => api.app.openExternal("https://x.de"), "open_external", { url: "https://x.de" }],
    ["app.confirm", () => api.app.confirm("Sicher?", "Ja", "Nein"), "confirm", { text: "Sicher?", ok: "Ja", cancel: "Nein" }],
    ["app.announce", () => api.app.announce("Gesendet"), "announce", { text: "Gesendet", alert: false }],
  ])("%s", (_name, call, command, args) => {
    void Promise.resolve(call()).catch(() => undefined);
    const c = shell.next();
    expect(c.command).toBe(command);
    expect(c.args).toStrictEqual(args);
    c.reject("test over");
  });
});

describe("fallbacks of the bare commands", () => {
  it.each<[string, () => Promise<unknown>, unknown]>([
    ["settings.get", () => api.settings.get(), DEFAULT_SETTINGS],
    ["isDefaultMailClient", () => api.settings.isDefaultMailClient(), false],
    ["makeDefaultMailClient", () => api.settings.makeDefaultMailClient(), false],
    ["pickAttachments", () => api.mail.pickAttachments(), []],
    ["drafts.pending", () => api.drafts.pending(), []],
    ["contacts.suggest", () => api.contacts.suggest("x"), []],
    ["confirm", () => api.app.confirm("?", "a", "b"), false],
    ["drafts.saveLocal", () => api.drafts.saveLocal(draft()), "refused"],
  ])("%s falls back on a rejected call", async (_name, call, fallback) => {
    const p = call();
    shell.next().reject("refused");
    expect(await p).toEqual(fallback);
  });

  it("passes the rejection of settings.set and openExternal to the caller", async () => {
    const set = api.settings.set({ autostart: true });
    const open = api.app.openExternal("https://x.de");
    shell.next().reject("no");
    shell.next().reject("blocked");
    await expect(set).rejects.toBe("no");
    await expect(open).rejects.toBe("blocked");
  });

  it("setUnread returns at once and swallows a failure", async () => {
    expect(api.app.setUnread(2)).toBeUndefined();
    shell.next("set_unread").reject("no tray");
    await settle();
  });
});

describe("drafts through the client", () => {
  it("sends sanitised HTML and the text made from exactly that HTML", async () => {
    const p = api.mail.send(draft({ html: '<p>Hi <script>alert(1)</script><a href="javascript:x()">da</a></p>', text: "alt" }));
    const c = shell.next("mail_send");
    const sent = c.args.draft as Draft;
    expect(sent.html).toBe("<p>Hi <a>da</a></p>");
    expect(sent.text).toBe("Hi da\n");
    expect(sent.subject).toBe("Hallo");
    c.resolve({ ok: true, data: { opId: "op1", delayMs: 5000 } });
    expect(await p).toEqual({ ok: true, data: { opId: "op1", delayMs: 5000 } });
  });

  it("prepares the draft saved on the server", async () => {
    void api.drafts.saveServer(draft({ html: "<b onclick=x>fett</b>" }));
    const sent = shell.next("drafts_save_server").args.draft as Draft;
    expect([sent.html, sent.text]).toEqual(["<b>fett</b>", "fett\n"]);
  });

  it.each([
    ["text only", { html: "", text: "a < b\nc" }, "a &lt; b<br>c"],
    ["nothing", { html: "" }, ""],
    ["html", { html: '<p style="x">y</p><img src="https://t.example/p.gif">', text: "ignored" }, "<p>y</p>"],
  ])("drafts.open makes a draft editable: %s", async (_name, fields, html) => {
    const p = api.drafts.open(ref);
    shell.next("drafts_open").resolve({ ok: true, data: { ...draft(), text: undefined, ...fields } });
    const r = await p;
    expect(r.ok && r.data.html).toBe(html);
    expect(r.ok && "text" in r.data).toBe(false);
  });

  it("drafts.open returns a failed envelope unchanged", async () => {
    const p = api.drafts.open(ref);
    shell.next("drafts_open").resolve({ ok: false, error: "noFolder" });
    expect(await p).toEqual({ ok: false, error: "noFolder" });
  });

  it("drafts.pending sanitises every draft's HTML", async () => {
    const p = api.drafts.pending();
    shell.next("drafts_pending").resolve([draft({ html: "<iframe src=x></iframe><u>u</u>" }), draft({ id: "d2" })]);
    expect((await p).map((d) => d.html)).toEqual(["<u>u</u>", "<p>Hi</p>"]);
  });
});

describe("printing", () => {
  it("returns the failed envelope of mail_get and prints nothing", async () => {
    const p = api.mail.print(ref);
    shell.next("mail_get").resolve({ ok: false, error: "noFolder" });
    expect(await p).toEqual({ ok: false, error: "noFolder" });
    expect(document.querySelector("iframe")).toBeNull();
  });

  it("prints the fetched message in a frame", async () => {
    const printed = vi.fn();
    const append = vi.spyOn(document.body, "appendChild").mockImplementation(function (this: HTMLElement, node) {
      append.mockRestore();
      const frame = document.body.appendChild(node) as HTMLIFrameElement;
      frame.contentWindow!.print = printed;
      frame.contentWindow!.focus = () => undefined;
      return frame;
    });
    const p = api.mail.print(ref);
    const detail: Partial<MessageDetail> = { ...ref, subject: "S", to: [], cc: [], date: "2026-01-01T00:00:00Z", text: "t", attachments: [] };
    shell.next("mail_get").resolve({ ok: true, data: detail });
    expect(await p).toEqual({ ok: true, data: true });
    expect(printed).toHaveBeenCalledOnce();
    document.querySelectorAll("iframe").forEach((f) => f.remove());
  });
});

describe("subscriptions", () => {
  it("hands each event's payload to the handler until the handle is called", async () => {
    const seen: unknown[] = [];
    const stop = api.onEvent((e) => seen.push(e));
    await settle();
    shell.emit("mail-event", { type: "newMail", accountId: "a1", folder: "INBOX" });
    stop();
    shell.emit("mail-event", { type: "command", command: "compose" });
    expect(seen).toEqual([{ type: "newMail", accountId: "a1", folder: "INBOX" }]);
    expect(shell.listenerCount("mail-event")).toBe(0);
  });

  it("removes a listener ended before the shell confirmed it, without the on-ready action", async () => {
    shell.holdListens = true;
    const ready = vi.fn();
    const stop = subscribe("file-drop", () => undefined, ready);
    stop();
    const pending = shell.nextListen("file-drop");
    pending.confirm();
    await settle();
    expect(ready).not.toHaveBeenCalled();
    expect(shell.unlistened).toEqual([pending.id]);
    expect(shell.listenerCount("file-drop")).toBe(0);
  });

  it("runs the on-ready action once the listener is confirmed", async () => {
    shell.holdListens = true;
    const ready = vi.fn();
    subscribe("file-drop", () => undefined, ready);
    await settle();
    expect(ready).not.toHaveBeenCalled();
    shell.nextListen().confirm();
    await settle();
    expect(ready).toHaveBeenCalledOnce();
  });

  it("does not report a failed subscription", async () => {
    shell.holdListens = true;
    const stop = api.onFileDrop(() => undefined);
    shell.nextListen().fail("refused");
    await settle();
    stop();
  });

  it("mailto: drains the queue when ready and on every event, keeping only the last link", async () => {
    const links: string[] = [];
    api.onMailto((l) => links.push(l));
    await settle();
    shell.next("take_mailto").resolve(["mailto:a@b.de", "mailto:c@d.de"]);
    await settle();
    expect(links).toEqual(["mailto:c@d.de"]);
    shell.emit("mailto", null);
    shell.next("take_mailto").resolve([]);
    shell.emit("mailto", null);
    shell.next("take_mailto").reject("gone");
    await settle();
    expect(links).toEqual(["mailto:c@d.de"]);
  });

  it("mailto: ended before confirmation never drains", async () => {
    shell.holdListens = true;
    const stop = api.onMailto(() => undefined);
    stop();
    shell.nextListen("mailto").confirm();
    await settle();
    expect(shell.pending("take_mailto")).toHaveLength(0);
  });
});

describe("environment with the shell", () => {
  it("asks the shell for the version and the package kind", async () => {
    shell.hold("plugin:app|bundle_type");
    shell.answer("plugin:app|version", () => "1.0.0-beta.7");
    expect(await appVersion()).toBe("1.0.0-beta.7");
    for (const [kind, can] of [["AppImage", true], ["nsis", true], ["deb", false], [null, false]] as const) {
      const p = canSelfUpdate();
      shell.next("plugin:app|bundle_type").resolve(kind);
      expect(await p).toBe(can);
    }
    const p = canSelfUpdate();
    shell.next("plugin:app|bundle_type").reject("denied");
    expect(await p).toBe(false);
  });

  it("checks for updates with a time-out of 10 s and wraps an offer in a handle", async () => {
    const none = checkForUpdate();
    const c = shell.next("plugin:updater|check");
    expect(c.args).toEqual({ timeout: 10_000 });
    c.resolve(null);
    expect(await none).toBeUndefined();

    const failed = checkForUpdate();
    shell.next("plugin:updater|check").reject("offline");
    await expect(failed).rejects.toBe("offline");

    const offer = checkForUpdate();
    shell.next("plugin:updater|check").resolve({ rid: 7, version: "1.0.0" });
    const handle = (await offer)!;
    expect(handle.version).toBe("1.0.0");

    const events: unknown[] = [];
    const download = handle.download((e) => events.push(e));
    await settle();
    shell.emit(DOWNLOAD_EVENT, { event: "Started", data: { contentLength: 10 } });
    const d = shell.next("plugin:updater|download");
    expect(d.args).toEqual({ rid: 7 });
    d.resolve(null);
    await download;
    expect(events).toEqual([{ event: "Started", data: { contentLength: 10 } }]);
    expect(shell.listenerCount(DOWNLOAD_EVENT)).toBe(0);

    void handle.install();
    expect(shell.next("plugin:updater|install").args).toEqual({ rid: 7 });
    void restartApp();
    expect(shell.next("plugin:process|restart").args).toEqual({});
  });
});

describe("the web view's language", () => {
  it("turns what a POSIX locale reports into a tag every formatter accepts", () => {
    const fallback = new Intl.DateTimeFormat().resolvedOptions().locale;
    for (const [reported, tag] of [
      ["de-DE", "de-DE"],
      ["en-gb", "en-GB"],
      ["de_DE.UTF-8", "de-DE"],
      ["de_AT@euro", "de-AT"],
      ["C", fallback],
      ["POSIX", fallback],
      ["", fallback],
    ] as const) {
      expect(languageTag(reported)).toBe(tag);
      expect(() => new Intl.DateTimeFormat(languageTag(reported)).format(0)).not.toThrow();
    }
  });
});
