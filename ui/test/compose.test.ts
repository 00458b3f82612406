import { describe, expect, it, vi } from "vitest";
import {
  blankDraft,
  draftFromMailto,
  EMPTY_LINE,
  forwardDraft,
  MAILTO_LIMITS,
  newDraft,
  replyDraft,
  replySender,
  type AnswerContext,
} from "../src/compose/drafts";
import { chipLabel } from "../src/compose/RecipientField";
import { formatFullDate } from "../src/lib/format";
import { signatureBlock } from "../src/lib/mailtext";
import type { MessageDetail } from "../src/lib/model";
import { TEXTS_DE, TEXTS_EN } from "../src/lib/texts";
import { account } from "./screen-helpers";

const me = account("me", {
  email: "me@quenlor.com",
  signature: "Mia\nQuenlor",
  aliases: [
    { name: "Team", address: "team@quenlor.com" },
    { name: "", address: "info@quenlor.com" },
  ],
});
const other = account("other", { email: "other@quenlor.com", signature: "" });
const ctx: AnswerContext = { accounts: [me, other], account: other, t: TEXTS_EN, locale: "en-GB" };
const SIG = signatureBlock(me.signature);

function detail(over: Partial<MessageDetail> = {}): MessageDetail {
  return {
    accountId: "me",
    folder: "INBOX",
    uid: 42,
    subject: "Plans",
    from: { name: "Anna Berg", address: "anna@x.de" },
    to: [{ address: "me@quenlor.com" }],
    cc: [],
    bcc: [],
    replyTo: [],
    date: "2026-03-01T09:30:00Z",
    messageId: "<m1@x.de>",
    references: ["<r0@x.de>"],
    text: "Hello <you>\nsecond line\n\n  \n",
    hasRemoteContent: false,
    attachments: [],
    flagged: false,
    draft: false,
    ...over,
  };
}

describe("reply recipients", () => {
  it.each([
    {
      name: "reply goes to the sender only",
      d: detail({ to: [{ address: "me@quenlor.com" }, { address: "bo@y.de" }], cc: [{ address: "cy@z.de" }] }),
      all: false,
      to: ["Anna Berg <anna@x.de>"],
      cc: [],
    },
    {
      name: "reply-all adds To and Cc minus own addresses, any letter case",
      d: detail({
        to: [{ address: "ME@Quenlor.com" }, { name: "Bo", address: "bo@y.de" }, { address: "TEAM@quenlor.com" }],
        cc: [{ address: "cy@z.de" }, { address: "other@quenlor.com" }],
      }),
      all: true,
      to: ["Anna Berg <anna@x.de>", "Bo <bo@y.de>"],
      cc: ["cy@z.de"],
    },
    {
      name: "Reply-To wins over From",
      d: detail({ replyTo: [{ address: "list@x.de" }, { address: "second@x.de" }] }),
      all: false,
      to: ["list@x.de"],
      cc: [],
    },
    {
      name: "a message the user sent: reply has no To, reply-all the others",
      d: detail({ from: { address: "me@quenlor.com" }, to: [{ address: "bo@y.de" }, { address: "cy@z.de" }] }),
      all: true,
      to: ["bo@y.de", "cy@z.de"],
      cc: [],
    },
    {
      name: "the same address twice in one list is kept once (case counts), names needing quotes are quoted",
      d: detail({
        to: [{ name: "Anna", address: "anna@x.de" }, { name: "Berg, Anna", address: "ANNA@x.de" }],
        cc: [{ address: "anna@x.de" }],
      }),
      all: true,
      to: ["Anna Berg <anna@x.de>", '"Berg, Anna" <ANNA@x.de>'],
      cc: ["anna@x.de"],
    },
  ])("$name", ({ d, all, to, cc }) => {
    const r = replyDraft(d, all, ctx);
    expect(r.to).toEqual(to);
    expect(r.cc).toEqual(cc);
    expect(r.bcc).toEqual([]);
  });

  it("a reply to the user's own message without reply-all has an empty To", () => {
    expect(replyDraft(detail({ from: { address: "me@quenlor.com" } }), false, ctx).to).toEqual([]);
  });
});

describe("reply draft", () => {
  it("answers from the message's account and the alias it was addressed to", () => {
    const r = replyDraft(detail({ to: [{ address: "INFO@quenlor.com" }, { address: "team@quenlor.com" }] }), true, ctx);
    expect(r.accountId).toBe("me");
    // the first alias in stored order that was addressed, not the first addressed
    expect(r.from).toBe("team@quenlor.com");
    expect(replyDraft(detail(), false, ctx).from).toBe("me@quenlor.com");
    // a message of an account that is gone is answered from the selected account
    const orphan = replyDraft(detail({ accountId: "gone" }), false, ctx);
    expect(orphan.accountId).toBe("other");
    expect(orphan.from).toBe("other@quenlor.com");
  });

  it("threads under the message and points at it", () => {
    const r = replyDraft(detail(), false, ctx);
    expect(r.inReplyTo).toBe("<m1@x.de>");
    expect(r.references).toEqual(["<r0@x.de>", "<m1@x.de>"]);
    expect(r.replyToRef).toEqual({ accountId: "me", folder: "INBOX", uid: 42 });
    expect(r.attachments).toEqual([]);
  });

  it("without a message id has no In-Reply-To and the references unchanged", () => {
    const r = replyDraft(detail({ messageId: undefined }), false, ctx);
    expect("inReplyTo" in r).toBe(false);
    expect(JSON.parse(JSON.stringify(r))).not.toHaveProperty("inReplyTo");
    expect(r.references).toEqual(["<r0@x.de>"]);
  });

  it.each([
    ["Plans", "Re: Plans"],
    ["  AW: Plans  ", "AW: Plans"],
    ["re: x", "re: x"],
    ["Fwd: x", "Re: Fwd: x"],
    ["", "Re: "],
  ])("subject %j becomes %j", (subject, out) => expect(replyDraft(detail({ subject }), false, ctx).subject).toBe(out));

  it("puts the signature between the empty first line and the escaped quote", () => {
    const r = replyDraft(detail({ from: { name: "A <b> & c", address: "a@x.de" } }), false, ctx);
    const header = `On ${formatFullDate("2026-03-01T09:30:00Z", "en-GB")}, A &lt;b&gt; &amp; c wrote:`;
    expect(r.html).toBe(
      `${EMPTY_LINE}${SIG}<br><div class="vorq-quote"><div>${header}</div>` +
        `<blockquote>Hello &lt;you&gt;<br>second line</blockquote></div>`,
    );
  });

  it("quotes in German with the sender's address when it has no name, and an empty quote without text", () => {
    const r = replyDraft(detail({ from: { address: "anna@x.de" }, text: undefined }), false, { ...ctx, t: TEXTS_DE, locale: "de-DE" });
    expect(r.html).toContain(`<div>Am ${formatFullDate("2026-03-01T09:30:00Z", "de-DE")} schrieb anna@x.de:</div><blockquote></blockquote>`);
  });
});

describe("forward draft", () => {
  it("quotes the header lines and the text, carries the attachments by reference and nothing of the thread", () => {
    const d = detail({
      subject: "Re: Plans",
      to: [{ name: "Me", address: "me@quenlor.com" }, { address: "bo@y.de" }],
      attachments: [
        { index: 2, filename: "a.pdf", contentType: "application/pdf", size: 1200 },
        { index: 5, filename: "b.png", contentType: "image/png", size: 30 },
      ],
    });
    const f = forwardDraft(d, { ...ctx, t: TEXTS_DE, locale: "de-DE" });
    expect(f.subject).toBe("Fwd: Re: Plans");
    expect(f.from).toBe("me@quenlor.com");
    expect([f.to, f.cc, f.bcc]).toEqual([[], [], []]);
    expect(f.inReplyTo).toBeUndefined();
    expect(f.references).toBeUndefined();
    expect(f.replyToRef).toBeUndefined();
    expect(f.attachments).toEqual([
      { filename: "a.pdf", size: 1200, source: { accountId: "me", folder: "INBOX", uid: 42, index: 2 } },
      { filename: "b.png", size: 30, source: { accountId: "me", folder: "INBOX", uid: 42, index: 5 } },
    ]);
    const header =
      "-------- Weitergeleitete Nachricht --------<br>Von: Anna Berg &lt;anna@x.de&gt;<br>Betreff: Re: Plans<br>" +
      `An: Me &lt;me@quenlor.com&gt;, bo@y.de<br>${formatFullDate(d.date, "de-DE")}`;
    expect(f.html).toBe(
      `${EMPTY_LINE}${SIG}<br><div class="vorq-quote">${header}<br><br>Hello &lt;you&gt;<br>second line</div>`,
    );
  });

  it.each([
    ["Fwd: x", "Fwd: x"],
    ["WG: x", "WG: x"],
    ["x", "Fwd: x"],
  ])("subject %j becomes %j", (subject, out) => expect(forwardDraft(detail({ subject }), ctx).subject).toBe(out));
});

describe("a message built to show itself backwards", () => {
  // The name reads "bank-service" and the subject "... ist eingegangen" once the override turns them round.
  const spoof = detail({
    from: { name: "\u202Eecivres-knab", address: "ops@attacker.example" },
    to: [{ name: "\u2067Me\u2069", address: "me@quenlor.com" }],
    subject: "Ihre Zahlung \u202Enegnagegnie tsi",
    text: "\u202BZeile\u202C eins\n\u2066zwei",
    attachments: [{ index: 1, filename: "invoice\u202Efdp.exe", contentType: "application/octet-stream", size: 2 }],
  });
  const CONTROLS = /[\u202A-\u202E\u2066-\u2069]/;

  it.each([
    ["German", TEXTS_DE, "de-DE"],
    ["English", TEXTS_EN, "en-GB"],
  ])("is answered and forwarded in %s with its name and subject as the list shows them, and no reordering control", (_, t, locale) => {
    const c = { ...ctx, t, locale };
    const reply = replyDraft(spoof, true, c);
    expect(reply.to).toEqual(["ecivres-knab <ops@attacker.example>"]);
    expect(chipLabel(reply.to[0])).toBe("ecivres-knab");
    expect(reply.subject).toBe("Re: Ihre Zahlung negnagegnie tsi");
    expect(reply.html).toContain(`<div>${t.quoteHeader(formatFullDate(spoof.date, locale), "ecivres-knab")}</div>`);
    expect(reply.html).toContain("<blockquote>Zeile eins<br>zwei</blockquote>");

    const forward = forwardDraft(spoof, c);
    expect(forward.subject).toBe("Fwd: Ihre Zahlung negnagegnie tsi");
    expect(forward.html).toContain(`${t.from}: ecivres-knab &lt;ops@attacker.example&gt;<br>`);
    expect(forward.html).toContain(`${t.subject}: Ihre Zahlung negnagegnie tsi<br>${t.to}: Me &lt;me@quenlor.com&gt;<br>`);
    expect(forward.attachments.map((a) => a.filename)).toEqual(["invoicefdp.exe"]);

    for (const d of [reply, forward]) expect(JSON.stringify(d)).not.toMatch(CONTROLS);
  });

  it("names a sender whose name reads like another address by the real address, in the chip and the quote", () => {
    const r = replyDraft(detail({ from: { name: "service@bank.example", address: "ops@attacker.example" } }), false, ctx);
    expect(chipLabel(r.to[0])).toBe("ops@attacker.example");
    expect(r.html).toContain(" ops@attacker.example wrote:</div>");
  });
});

describe("mailto links", () => {
  const sig = signatureBlock(me.signature);
  it.each([
    {
      link: "mailto:a@x.de,%20b@y.de?cc=c@z.de&subject=Hallo%20Welt&body=Zeile%201%0AZeile%202",
      to: ["a@x.de", "b@y.de"],
      cc: ["c@z.de"],
      bcc: [],
      subject: "Hallo Welt",
      body: "Zeile 1<br>Zeile 2",
    },
    {
      link: "mailto:Anna%20Berg%20%3Canna%40x.de%3E?bcc=d@e.de,,f@g.de&subject=a+b%2Bc",
      to: ["Anna Berg <anna@x.de>"],
      cc: [],
      bcc: ["d@e.de", "f@g.de"],
      subject: "a b+c",
      body: "",
    },
    {
      // "to" and parameters in other letter cases are not read; markup in the body stays text
      link: "MAILTO:?to=x@y.de&Subject=Hi&CC=c@z.de&body=%3Cb%3Ehi%3C%2Fb%3E",
      to: [],
      cc: [],
      bcc: [],
      subject: "",
      body: "&lt;b&gt;hi&lt;/b&gt;",
    },
  ])("$link", ({ link, to, cc, bcc, subject, body }) => {
    const d = draftFromMailto(link, me);
    expect(d).toMatchObject({ accountId: "me", from: "me@quenlor.com", to, cc, bcc, subject, attachments: [] });
    expect(d.html).toBe(`<div>${body}<br></div><br>${sig}`);
  });

  it("brings at most what its limits allow, and says when it cut something off", () => {
    const { body, subject, recipientText, recipients } = MAILTO_LIMITS;
    const word = "w".repeat(10 * 1024 * 1024); // a 10 MB one-word body
    const many = Array.from({ length: 150 }, (_, i) => `r${i}@x.de`).join(",");
    const cases = [
      { link: `mailto:a@b.de?body=${word}`, cut: true },
      { link: `mailto:a@b.de?subject=${"s".repeat(5000)}`, cut: true },
      { link: `mailto:${many}`, cut: true },
      { link: `mailto:a@b.de?cc=${"c".repeat(20_000)}@x.de`, cut: true },
      { link: `mailto:a@b.de?subject=${"s".repeat(subject)}&body=${"b".repeat(body)}`, cut: false },
    ];
    const drafts = cases.map(({ link, cut }) => {
      const shortened = vi.fn();
      const d = draftFromMailto(link, me, shortened);
      expect(shortened.mock.calls.length, link.slice(0, 40)).toBe(cut ? 1 : 0);
      expect(d.subject.length).toBeLessThanOrEqual(subject);
      expect(d.html.length).toBeLessThanOrEqual(body + 200 + sig.length);
      for (const list of [d.to, d.cc, d.bcc]) {
        expect(list.length).toBeLessThanOrEqual(recipients);
        expect(list.join(",").length).toBeLessThanOrEqual(recipientText);
      }
      return d;
    });
    expect(drafts[0].html).toBe(`<div>${"w".repeat(body)}<br></div><br>${sig}`);
    expect(drafts[2].to).toEqual(many.split(",").slice(0, recipients));
    // a character outside the basic plane is not cut in half
    const emoji = draftFromMailto(`mailto:a@b.de?subject=${"s".repeat(subject - 1)}${encodeURIComponent("\u{1F600}")}`, me);
    expect(emoji.subject).toBe("s".repeat(subject - 1));
  });

  it.each(["mailto:%E0%A4%A", "not a link", "https://x.de/?subject=x"])("%j opens an empty message with the signature", (link) => {
    const d = draftFromMailto(link, me);
    expect(d).toMatchObject({ to: [], cc: [], bcc: [], subject: "", html: `${EMPTY_LINE}<br>${sig}` });
  });
});

describe("new drafts", () => {
  it("start empty for the account, with fresh ids, and leave out overrides without a value", () => {
    const a = newDraft(other, { subject: "S", inReplyTo: undefined });
    const b = blankDraft(me);
    expect(a).toMatchObject({ accountId: "other", from: "other@quenlor.com", to: [], cc: [], bcc: [], subject: "S", html: "" });
    expect(Object.keys(a)).not.toContain("inReplyTo");
    expect(a.id).not.toBe(b.id);
    expect(Math.abs(a.updatedAt - Date.now())).toBeLessThan(5000);
    expect(b.html).toBe(`${EMPTY_LINE}<br>${SIG}`);
    expect(blankDraft(other).html).toBe(EMPTY_LINE);
  });

  it("replySender without a message is the account's address", () => {
    expect(replySender(me)).toBe("me@quenlor.com");
  });
});
