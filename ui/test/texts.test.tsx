import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { sendFailureText } from "../src/compose/useComposeFlow";
import { ERROR_CODES, type ErrorCode } from "../src/lib/model";
import { mailFailureText, TEXTS_DE, TEXTS_EN, textsFor, type Texts } from "../src/lib/texts";
import { TextsContext, useTexts } from "../src/shared/useTexts";

describe("text tables", () => {
  it("have the same keys in the same order, nested tables included", () => {
    expect(Object.keys(TEXTS_EN)).toEqual(Object.keys(TEXTS_DE));
    expect(Object.keys(TEXTS_EN.special)).toEqual(Object.keys(TEXTS_DE.special));
    expect(Object.keys(TEXTS_DE.special)).toEqual(["inbox", "sent", "drafts", "trash", "junk", "archive"]);
    expect(Object.keys(TEXTS_DE.errors).sort()).toEqual([...ERROR_CODES].sort());
    expect(Object.keys(TEXTS_EN.errors)).toEqual(Object.keys(TEXTS_DE.errors));
  });

  it("have entries of the same kind, with texts that are never empty", () => {
    for (const [key, de] of Object.entries(TEXTS_DE)) {
      const en = (TEXTS_EN as Record<string, unknown>)[key];
      expect(typeof en, key).toBe(typeof de);
      if (typeof de === "function") {
        expect((en as (...a: unknown[]) => string).length, key).toBe(de.length);
      }
      if (typeof de === "string") expect(de.trim(), key).not.toBe("");
      if (typeof en === "string") expect(en.trim(), key).not.toBe("");
    }
    for (const t of [TEXTS_DE, TEXTS_EN]) {
      expect(t.shortcutList).toHaveLength(TEXTS_DE.shortcutList.length);
      for (const code of ERROR_CODES) expect(t.errors[code]).toMatch(/\S/);
    }
  });

  it.each<[string, (t: Texts) => string, string, string]>([
    ["messages 1", (t) => t.messages(1), "1 Nachricht", "1 message"],
    ["messages 0", (t) => t.messages(0), "0 Nachrichten", "0 messages"],
    ["messages grouped", (t) => t.messages(12345), "12.345 Nachrichten", "12,345 messages"],
    ["selected ungrouped", (t) => t.selected(12345), "12345 ausgewählt", "12345 selected"],
    ["attachments", (t) => t.attachments(1) + "/" + t.attachments(2), "1 Anhang/2 Anhänge", "1 attachment/2 attachments"],
    ["showOlder", (t) => t.showOlder(1) + "/" + t.showOlder(0), "1 ältere Nachricht/0 ältere Nachrichten", "1 older message/0 older messages"],
    ["didMove 1", (t) => t.didMove(1, "Archiv"), "Nach „Archiv“ verschoben", "Moved to “Archiv”"],
    ["didMove 3", (t) => t.didMove(3, "Archiv"), "3 nach „Archiv“ verschoben", "3 moved to “Archiv”"],
    ["didDelete", (t) => t.didDelete(1) + "/" + t.didDelete(2), "Gelöscht/2 gelöscht", "Deleted/2 deleted"],
    ["didNotSpam", (t) => t.didNotSpam(2), "2 in den Posteingang verschoben", "2 moved to inbox"],
    ["quoteHeader", (t) => t.quoteHeader("D", "S"), "Am D schrieb S:", "On D, S wrote:"],
    ["sendingIn", (t) => t.sendingIn(5) + "/" + t.sendingIn(1),
      "Wird in 5 Sekunden gesendet/Wird in 1 Sekunde gesendet", "Sending in 5 seconds/Sending in 1 second"],
    ["sendServer", (t) => t.sendServer("h:465", "550 no") + "/" + t.sendServer("h:465", ""),
      "Server h:465: 550 no/Server h:465", "Server h:465: 550 no/Server h:465"],
    ["removeAccountConfirm", (t) => t.removeAccountConfirm("a@b.de"),
      "a@b.de von diesem Gerät entfernen? Auf dem Server wird nichts gelöscht.",
      "Remove a@b.de from this device? Nothing is deleted on the server."],
    ["tooLarge", (t) => t.tooLarge("30 MB"),
      "Anhänge zusammen 30 MB – der Server nimmt meist höchstens 25 MB an.",
      "Attachments total 30 MB – the server usually accepts at most 25 MB."],
    ["draftNotSaved", (t) => t.draftNotSaved("No space left on device (os error 28)"),
      "Entwurf konnte nicht gespeichert werden: No space left on device (os error 28)",
      "Draft could not be saved: No space left on device (os error 28)"],
    ["settingsNotSaved", (t) => t.settingsNotSaved("x"),
      "Einstellungen konnten nicht gespeichert werden: x", "Settings could not be saved: x"],
    ["version", (t) => t.version("1.0.0"),
      "Installiert ist Version 1.0.0. Neue Versionen installiert die App beim Start von selbst.",
      "Version 1.0.0 is installed. The app installs new versions on start."],
    ["error unknown", (t) => t.errors.unknown, "Unbekannter Fehler.", "Unknown error."],
    ["shortcut delete", (t) => t.shortcutList[5].join(" "), "Entf / # Löschen", "Del / # Delete"],
  ])("%s", (_name, pick, de, en) => {
    expect(pick(TEXTS_DE)).toBe(de);
    expect(pick(TEXTS_EN)).toBe(en);
  });

  it.each([
    ["de", TEXTS_DE],
    ["DE-at", TEXTS_DE],
    ["de-DE", TEXTS_DE],
    ["dE_CH", TEXTS_DE],
    ["en-GB", TEXTS_EN],
    ["fr", TEXTS_EN],
    ["d", TEXTS_EN],
    ["", TEXTS_EN],
  ])("textsFor(%j)", (tag, table) => expect(textsFor(tag)).toBe(table));

  it("gives German and de-DE outside a provider, the provided table inside", () => {
    function Probe() {
      const { t, locale } = useTexts();
      return (
        <span>
          {t.compose}|{locale}
        </span>
      );
    }
    expect(renderToStaticMarkup(<Probe />)).toBe("<span>Verfassen|de-DE</span>");
    expect(
      renderToStaticMarkup(
        <TextsContext.Provider value={{ t: TEXTS_EN, locale: "en-US" }}>
          <Probe />
        </TextsContext.Provider>,
      ),
    ).toBe("<span>Compose|en-US</span>");
  });
});

describe("the text of a failed send", () => {
  const recipients = [
    "Senden fehlgeschlagen: " + TEXTS_DE.errors.smtpRejected,
    "Sending failed: " + TEXTS_EN.errors.smtpRejected,
  ];
  const content = [
    "Senden fehlgeschlagen: Der Server hat die Nachricht wegen ihres Inhalts oder einer Serverregel abgelehnt.",
    "Sending failed: The server refused the message because of its content or a server policy.",
  ];
  it.each<[string, ErrorCode | undefined, string | undefined, string[]]>([
    ["a refused recipient", "smtpRejected", "RCPT TO:<bob@x.org>: 550 5.1.1 Unknown user", recipients],
    ["a refused sender", "smtpRejected", "MAIL FROM:<me@x.org>: 553 Not yours", recipients],
    ["an address the server cannot take", "smtpRejected", "jörg@x.org: the server does not accept …", recipients],
    ["a refused DATA command", "smtpRejected", "DATA: 554 5.7.1 Policy", content],
    ["a refused message", "smtpRejected", "end of DATA: 500 5.0.0 Line too long", content],
    ["no detail", "smtpRejected", undefined, recipients],
    ["a message too large", "tooLarge", "end of DATA: 552 Too big",
      ["Senden fehlgeschlagen: " + TEXTS_DE.errors.tooLarge, "Sending failed: " + TEXTS_EN.errors.tooLarge]],
    ["no code", undefined, undefined, ["Senden fehlgeschlagen: Unbekannter Fehler.", "Sending failed: Unknown error."]],
  ])("%s", (_name, code, detail, [de, en]) => {
    expect(sendFailureText(TEXTS_DE, code, detail)).toBe(de);
    expect(sendFailureText(TEXTS_EN, code, detail)).toBe(en);
  });
});

describe("the text of a failed read or save", () => {
  it.each<[string, ErrorCode, string | undefined, string]>([
    ["a full disk", "storage", "No space left on device (os error 28)", "The file could not be written. (No space left on device (os error 28))"],
    ["a refused fetch", "unreachable", "[UNAVAILABLE] Try later", `${TEXTS_EN.errors.unreachable} ([UNAVAILABLE] Try later)`],
    ["a dropped connection", "unreachable", "connection closed", `${TEXTS_EN.errors.unreachable} (connection closed)`],
    ["a server's own refusal", "unknown", "[SERVERBUG] Internal error", "Unknown error. ([SERVERBUG] Internal error)"],
    ["a message beyond what is read", "tooLarge", undefined, "The message is too large to load from the server."],
    ["too many connections (LIMIT)", "unreachable", "[LIMIT] Maximum number of connections from user+IP exceeded", TEXTS_EN.tooManyConnections],
    ["too many connections in words", "unreachable", "Too many simultaneous connections", TEXTS_EN.tooManyConnections],
    ["a size limit is no connection limit", "tooLarge", "[LIMIT] Message too big", "The message is too large to load from the server. ([LIMIT] Message too big)"],
  ])("%s", (_name, code, detail, en) => {
    expect(mailFailureText(TEXTS_EN, code, detail)).toBe(en);
  });

  it("is its own for every code, and never the password store's for a file", () => {
    for (const t of [TEXTS_DE, TEXTS_EN]) {
      const texts = ERROR_CODES.map((code) => mailFailureText(t, code));
      expect(new Set(texts).size).toBe(ERROR_CODES.length);
      expect(mailFailureText(t, "storage")).not.toBe(t.errors.storage);
      expect(mailFailureText(t, "tooLarge")).not.toBe(t.errors.tooLarge);
    }
  });
});
