import { describe, expect, it } from "vitest";
import {
  applySignature,
  bareAddress,
  escapeHtml,
  formatAddress,
  hasSubjectPrefix,
  htmlToText,
  isValidAddress,
  prefixSubject,
  signatureBlock,
  splitRecipients,
  textToHtml,
  threadSubject,
} from "../src/lib/mailtext";

describe("addresses", () => {
  it.each([
    [{ address: "a@b.de" }, "a@b.de"],
    [{ name: "", address: "a@b.de" }, "a@b.de"],
    [{ name: "Anna Berg", address: "a@b.de" }, "Anna Berg <a@b.de>"],
    [{ name: "Berg, Anna", address: "a@b.de" }, '"Berg, Anna" <a@b.de>'],
    [{ name: 'Anna "AB" a@b', address: "a@b.de" }, '"Anna AB a@b" <a@b.de>'],
  ])("formatAddress(%j) = %s", (a, out) => expect(formatAddress(a)).toBe(out));

  it.each([
    ['"Berg, Anna" <a@b.de>; c@d.de', ['"Berg, Anna" <a@b.de>', "c@d.de"]],
    ["a@b.de, c@d.de,", ["a@b.de", "c@d.de"]],
    ["Weird <x,y@b.de>; ;", ["Weird <x,y@b.de>"]],
    ["  ", []],
  ])("splitRecipients(%j)", (line, out) => expect(splitRecipients(line)).toEqual(out));

  it.each([
    ["Anna <a@b.de>", "a@b.de"],
    [" a@b.de ", "a@b.de"],
    ["odd <> text ", "odd <> text"],
    ['"a@b.de"', "a@b.de"],
    ["x <> <c@d.de>", "c@d.de"],
  ])("bareAddress(%j) = %s", (text, out) => expect(bareAddress(text)).toBe(out));

  it.each([
    ["a@b.de", true],
    ["Anna Berg <a@mail.b.de>", true],
    ["a@localhost", false],
    ["a@b@c.de", false],
    ["a b@c.de", false],
    ["a@.de", false],
    ["a@b.", false],
    ["", false],
  ])("isValidAddress(%j) = %s", (text, ok) => expect(isValidAddress(text)).toBe(ok));
});

describe("HTML and text", () => {
  it("escapes without escaping twice and keeps apostrophes", () => {
    expect(escapeHtml(`<a href="x">&amp;'</a>`)).toBe("&lt;a href=&quot;x&quot;&gt;&amp;amp;'&lt;/a&gt;");
    expect(textToHtml("a<b\r\nc\nd")).toBe("a&lt;b<br>c<br>d");
  });

  it("turns paragraphs, lists and links into text", () => {
    const html =
      '<p>Hallo Welt</p><ul><li>eins</li><li>zwei</li></ul><a href="https://x.de/a">Seite</a> und ' +
      '<a href="mailto:a@b.de">Anna</a>';
    expect(htmlToText(html)).toBe("Hallo Welt\n\n• eins\n• zwei\n\nSeite (https://x.de/a) und Anna\n");
  });

  it.each([
    ['<a href="https://x.de">https://x.de</a>', "https://x.de\n"],
    ['<a href="https://x.de"><b> </b></a>', "https://x.de\n"],
    ["a<br>b<br/>c", "a\nb\nc\n"],
    ["<script>alert(1)</script><style>p{}</style>x", "x\n"],
    ["<h1>T</h1><div>a</div><table><tr><td>1</td></tr></table>", "T\na\n1\n"],
    ["&lt;b&gt; &amp;amp; &#228;&#xFC;&nbsp;&quot;&apos;&unknown; &AMP;", "<b> &amp; äü \"'&unknown; &\n"],
    ["line\n  break", "line   break\n"],
    ["<p>a</p><p></p><p></p><p>b</p>", "a\n\nb\n"],
    ["   ", "\n"],
  ])("htmlToText(%j)", (html, text) => expect(htmlToText(html)).toBe(text));

  it("quotes block quotes, one mark per level", () => {
    const html = "<p>Oben</p><blockquote><p>Zitat</p><blockquote>innen<br><br>mehr</blockquote></blockquote>";
    expect(htmlToText(html)).toBe("Oben\n\n> Zitat\n>\n> > innen\n> >\n> > mehr\n");
  });

  it("quotes the text between sibling quotes with them", () => {
    expect(htmlToText("<blockquote>a</blockquote>b<blockquote>c</blockquote>")).toBe("> abc\n");
  });

  it("does not decode quoted text twice nor take it for tags", () => {
    const html = "<blockquote>x &lt; y<br>z &amp;lt;</blockquote><p>and &gt; z &amp;lt;</p>";
    expect(htmlToText(html)).toBe("> x < y\n> z &lt;\nand > z &lt;\n");
  });
});

describe("signatures", () => {
  const block = '<div class="vorq-signature">-- <br>Anna &lt;A&gt;<br>Berlin</div>';

  it("builds the block from the trimmed, escaped signature", () => {
    expect(signatureBlock("  Anna <A>\nBerlin \n")).toBe(block);
    expect(signatureBlock(" \n ")).toBe("");
  });

  it.each([
    ["no block and no signature leaves the HTML", "<p>x</p>", "", "<p>x</p>"],
    ["appends to a new message", "<p>x</p>", "Anna <A>\nBerlin", `<p>x</p><br>${block}`],
    [
      "goes above the quote of a reply",
      '<p>x</p><div class="vorq-quote">old</div>',
      "Anna <A>\nBerlin",
      `<p>x</p>${block}<br><div class="vorq-quote">old</div>`,
    ],
    [
      "replaces only the existing block",
      '<p>x</p><div class="vorq-signature">-- <br>Alt</div><div>rest</div>',
      "Neu $&",
      '<p>x</p><div class="vorq-signature">-- <br>Neu $&amp;</div><div>rest</div>',
    ],
    ["an empty signature removes the block", '<p>x</p><div class="vorq-signature">-- <br>Alt</div>', "", "<p>x</p>"],
  ])("%s", (_name, html, signature, out) => expect(applySignature(html, signature)).toBe(out));
});

describe("subjects", () => {
  it.each([
    ["AW: Re[2]:  fwd (3) :  Hallo   Welt ", "hallo welt"],
    ["Re:Re:re:", ""],
    ["Antwort: x", "antwort: x"],
    [undefined, ""],
    ["SV: VS: Ref: TR: RV: WG: x", "x"],
  ])("threadSubject(%j) = %j", (s, out) => expect(threadSubject(s)).toBe(out));

  it.each([
    ["Re: x", true],
    ["  aw [12]: x", true],
    ["Reply: x", false],
    ["x", false],
    [undefined, false],
  ])("hasSubjectPrefix(%j) = %s", (s, out) => expect(hasSubjectPrefix(s)).toBe(out));

  it.each([
    ["AW: Hallo", "reply", "AW: Hallo"],
    [" antw : x ", "reply", "antw : x"],
    ["Re[2]: x", "reply", "Re: Re[2]: x"],
    ["Fwd: x", "reply", "Re: Fwd: x"],
    [undefined, "reply", "Re: "],
    ["WG: Hallo", "forward", "WG: Hallo"],
    ["fw: x", "forward", "fw: x"],
    ["Re: x", "forward", "Fwd: Re: x"],
  ] as const)("prefixSubject(%j, %s) = %j", (s, mode, out) => expect(prefixSubject(s, mode)).toBe(out));
});
