// The message frame's document: nothing in it connects, looks up a name or navigates on its own.
import { describe, expect, it } from "vitest";
import { cutElements, FRAME_ELEMENTS, FRAME_TEXT } from "../src/lib/inert";
import { droppedRemoteImages, frameCut, frameDocument } from "../src/mail/MessageFrame";
import { longestRun } from "./text-runs";

const read = (html: string, allowRemote = false) =>
  new DOMParser().parseFromString(frameDocument(html, allowRemote), "text/html");

/** The elements that can load or navigate by themselves, as "name attr=value ..." texts. */
function active(doc: Document): string[] {
  return [...doc.querySelectorAll("link, meta, base, [srcdoc], [ping]")].map(
    (el) => `${el.localName} ${[...el.attributes].map((a) => `${a.name}=${a.value}`).join(" ")}`,
  );
}

const OWN = [
  "meta charset=utf-8",
  expect.stringMatching(/^meta http-equiv=Content-Security-Policy content=default-src 'none'; /),
  "meta http-equiv=x-dns-prefetch-control content=off",
  "base target=_blank",
];

describe("the message frame's document", () => {
  it.each([
    ["preconnect over http", '<link rel="preconnect" href="http://127.0.0.1:9/">'],
    ["preconnect over https, to a named host", "<LINK REL=preconnect HREF=https://track.example/>"],
    ["dns-prefetch", '<link rel="dns-prefetch" href="//track.example">'],
    ["prefetch and preload", '<link rel=prefetch href="http://t.example/a"><link rel=preload as=font href="http://t.example/f">'],
    ["a style sheet", '<link rel="stylesheet" href="https://t.example/s.css">'],
    ["a refresh", '<meta http-equiv="refresh" content="0;url=http://t.example/">'],
    ["a base address", '<base href="http://t.example/">'],
    ["elements inside svg and noscript", '<svg><link href="//t.example"/></svg><noscript><link rel=preconnect href="//t.example"></noscript>'],
    ["a frame with a document of its own", '<iframe srcdoc="<link rel=preconnect href=//t.example>"></iframe>'],
    ["a link with a ping", '<a href="https://x.example/" ping="https://t.example/ping">x</a>'],
    ["a policy of the message's own", `<meta http-equiv="Content-Security-Policy" content="img-src *">`],
  ])("keeps none of %s", (_name, html) => {
    const doc = read(`<p>before</p>${html}<p>after</p>`);
    expect(active(doc)).toEqual(OWN);
    expect(doc.body.textContent).toContain("before");
    expect(doc.body.textContent).toContain("after");
  });

  it("keeps the message's charset declarations and its body attributes", () => {
    const doc = read(
      '<html dir="rtl"><head><meta charset="iso-8859-1"><meta http-equiv="Content-Type" content="text/html; charset=utf-8">' +
        '<meta name="viewport" content="width=device-width"></head><body bgcolor="#eee"><p>x</p></body></html>',
    );
    expect(active(doc)).toEqual([
      ...OWN,
      "meta charset=iso-8859-1",
      "meta http-equiv=Content-Type content=text/html; charset=utf-8",
    ]);
    expect(doc.documentElement.getAttribute("dir")).toBe("rtl");
    expect(doc.body.getAttribute("bgcolor")).toBe("#eee");
  });

  it("gives protocol-relative images https and leaves other addresses as they are", () => {
    const doc = read(
      '<img src="//i.example/a.png"><img src=" //i.example/b.png"><img srcset="//i.example/c.png 1x, //i.example/d.png 2x">' +
        '<table background="//i.example/e.png"><tr><td style="background:url( \'//i.example/f.png\')">x</td></tr></table>' +
        "<style>p{background:url(//i.example/g.png)}</style>" +
        '<img src="https://i.example/h.png"><img src="data:image/gif;base64,R0lGOD"><a href="//x.example/">link</a>',
      true,
    );
    const attr = (sel: string, name: string) => [...doc.querySelectorAll(sel)].map((e) => e.getAttribute(name));
    expect(attr("img", "src")).toEqual([
      "https://i.example/a.png",
      " https://i.example/b.png",
      null,
      "https://i.example/h.png",
      "data:image/gif;base64,R0lGOD",
    ]);
    expect(attr("img[srcset]", "srcset")).toEqual(["https://i.example/c.png 1x, https://i.example/d.png 2x"]);
    expect(attr("table", "background")).toEqual(["https://i.example/e.png"]);
    expect(attr("td", "style")).toEqual(["background:url( 'https://i.example/f.png')"]);
    expect(doc.querySelectorAll("style")[1].textContent).toBe("p{background:url(https://i.example/g.png)}");
    expect(attr("a", "href")).toEqual(["//x.example/"]);
  });

  it.each([
    ["an image preload", '<link rel="preload" as="image" href="https://t.example/a.png">', true],
    ["a base address under a relative image", '<base href="https://t.example/"><img src="a.png">', true],
    ["a base address without relative images", '<base href="https://t.example/"><img src="data:image/gif;base64,R0lGOD">', false],
    ["a preconnect", '<link rel="preconnect" href="https://t.example/">', false],
    ["a refresh", '<meta http-equiv="refresh" content="0;url=https://t.example/a.png">', false],
  ])("counts %s toward the remote-content notice: %s", (_name, html, counted) => {
    expect(droppedRemoteImages(html)).toBe(counted);
  });

  it("does not let markup that reads differently the second time bring an element back", () => {
    // A form inside a form's math text: the first reading keeps the link inside a style element as text,
    // the written form reads it as an element.
    const html =
      '<form><math><mtext></form><form><mglyph><style></math><link rel=preconnect href="http://t.example/">';
    expect(active(read(html))).toEqual(OWN);
  });

  it("changes only the policy when remote content is allowed", () => {
    const html = '<p>hi <img src="https://i.example/a.png"></p>';
    const blocked = frameDocument(html, false);
    const allowed = frameDocument(html, true);
    expect(allowed).toBe(blocked.replace("img-src data:;", "img-src data: https: http:;"));
    expect(blocked.startsWith('<!doctype html><html><head><meta charset="utf-8">')).toBe(true);
  });

  it.each([
    ["an image-map area", '<map name=m><area shape=default href="https://x.example/" target=_self></map>'],
    ["an SVG link", '<svg><a href="https://x.example/" target="_self"><text>x</text></a></svg>'],
    ["an SVG link with xlink", '<svg><a xlink:href="https://x.example/" xlink:show="replace" target=_parent><text>x</text></a></svg>'],
    ["a form and its button", '<form target=_self action="https://x.example/"><button formtarget=_top>go</button></form>'],
    ["a base of the message", '<base target=_self>'],
  ])("leaves no target on %s", (_name, html) => {
    const doc = read(html);
    const targets = [...doc.querySelectorAll("[target], [formtarget]")].map((el) => el.outerHTML);
    expect(targets).toEqual(['<base target="_blank">']);
    expect([...doc.querySelectorAll("a")].some((a) => a.hasAttributeNS("http://www.w3.org/1999/xlink", "show"))).toBe(false);
  });

  it.each([
    ["a declared shadow root", '<div><template shadowrootmode="open"><a href="https://x.example/" target=_self>in</a></template></div>'],
    ["a template with elements that would connect", "<template><link rel=preconnect href=//t.example><img src=//t.example/i></template>"],
    ["nested templates", "<template><template shadowrootmode=closed><base href=//t.example/></template></template>"],
  ])("keeps no template: %s", (_name, html) => {
    const text = frameDocument(`<p>before</p>${html}<p>after</p>`, false);
    expect(text).not.toMatch(/<template|shadowroot|t\.example/i);
    const doc = read(`<p>before</p>${html}<p>after</p>`);
    expect(doc.body.textContent).toBe("beforeafter");
  });

  it("shows at most the first characters of a huge text, with break opportunities in very long words", () => {
    const huge = `<div><p>${"Wort ".repeat(10_000)}</p><p>${"x".repeat(200_000)}</p></div><p id="after">danach</p>`;
    const doc = read(huge);
    expect(frameCut(huge)).toBe("text");
    expect(doc.body.textContent!.length).toBe(FRAME_TEXT);
    expect(doc.getElementById("after")).toBeNull();
    // a word longer than the engine breaks quickly gets break opportunities; short words none
    expect(doc.querySelectorAll("wbr").length).toBeGreaterThan(0);
    expect(longestRun(doc.body)).toBeLessThan(256);

    const word = `<p>${"y".repeat(1000)}</p><style>p{color:${"z".repeat(1000)}}</style>`;
    const small = read(word);
    expect(frameCut(word)).toBeUndefined();
    expect(longestRun(small.querySelector("p")!)).toBeLessThan(256);
    expect(small.querySelector("p")!.textContent).toBe("y".repeat(1000));
    expect(small.querySelectorAll("style wbr")).toHaveLength(0);
  });

  it("reads at most a bounded number of elements: a longer message is cut before the first over the limit", () => {
    expect(cutElements("<p>a</p><br><P>b</p>", 2)).toBe("<p>a</p><br>");
    expect(cutElements("<p>a</p><br><p>b</p>", 3)).toBeUndefined();
    // what only reads like a tag counts as well; closing tags, "<" before a blank and text do not
    expect(cutElements('<!-- <b> --><i title="<u>">1 < 2</i>', 2)).toBe('<!-- <b> --><i title="');
    expect(cutElements("</p></div> a < b <3", 0)).toBeUndefined();

    const hostile = `<p>Erste Zeile</p>${"<br>".repeat(250_000)}${"<p>".repeat(250_000)}`;
    expect(cutElements(hostile)).toHaveLength("<p>Erste Zeile</p>".length + (FRAME_ELEMENTS - 1) * 4);
  });
});
