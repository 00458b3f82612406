// @vitest-environment node
// Every text colour of the style sheet on every ground it is drawn on reaches WCAG AA in both themes: 4.5:1, and
// 3:1 for large text (24px, or 18.66px bold); the parts of controls and the icons that carry meaning reach 3:1
// against what is next to them. The colours are read from the style sheet itself; every text colour class the
// screens use must be listed here with its grounds.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { contrast } from "./contrast-math";

const SRC = fileURLToPath(new URL("../src", import.meta.url));
const css = readFileSync(join(SRC, "styles.css"), "utf8");

function tokens(selector: string): Record<string, string> {
  const at = css.indexOf(selector);
  const block = css.slice(css.indexOf("{", at) + 1, css.indexOf("}", at));
  return Object.fromEntries([...block.matchAll(/--([\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}
const THEMES = { light: tokens(':root[data-theme="light"]'), dark: tokens(':root[data-theme="dark"]') };

function rgb(value: string, theme: Record<string, string>): [number, number, number] {
  const ref = /^var\(--([\w-]+)\)$/.exec(value);
  if (ref) return rgb(theme[ref[1]], theme);
  if (value === "white") return [255, 255, 255];
  let hex = value.replace("#", "");
  if (hex.length === 3) hex = [...hex].map((c) => c + c).join("");
  if (hex.length !== 6) throw new Error(`not an opaque colour: ${value}`);
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];
}


// The surfaces that text without a ground of its own stands on: the page, cards, fields and fills, the
// highlighted row.
const SURFACES = ["paper", "tile", "sand", "cherry-tint"];

// text colour (the token text-<name> draws with) -> the grounds it is drawn on, and whether it is large there
const PAIRS: { text: string; on: string[]; large?: boolean; where: string }[] = [
  { text: "ink", on: SURFACES, where: "headings, strong text, secondary buttons, fields" },
  { text: "ink-soft", on: SURFACES, where: "body text, keyboard hints, the blocked-content bar" },
  { text: "muted", on: [...SURFACES, "bad-tint"], where: "secondary text, labels, placeholders, icon buttons" },
  { text: "cherry-text", on: SURFACES, where: "text-cherry: unread dates, badges, the wordmark, links" },
  { text: "bad", on: [...SURFACES, "bad-tint"], where: "error boxes and destructive text" },
  { text: "ok", on: SURFACES, where: "success text" },
  { text: "on-cherry", on: ["cherry"], where: "primary buttons, the selection mark" },
  { text: "paper", on: ["ink"], where: "notices" },
];
// Text colour classes that colour no text: the empty reader's logo mark, the error icon of a notice (checked
// with the non-text pairs below).
const NOT_TEXT = new Set(["stone", "cherry-soft", "notice-accent"]);

// non-text colour -> the colours beside it (WCAG 1.4.11: 3:1)
const NON_TEXT: { color: string; on: string[]; where: string }[] = [
  { color: "control-edge", on: ["paper", "tile", "sand"], where: "the switch when off, the empty check circle of a row" },
  { color: "white", on: ["control-edge", "cherry"], where: "the switch's knob on its track, off and on" },
  {
    color: "cherry",
    on: ["paper", "tile", "sand", "cherry-tint"],
    where: "the switch when on, focus rings (also those a field's row or an icon draws for a field inside), the keyboard's row, checked circles",
  },
  { color: "notice-accent", on: ["ink"], where: "the error icon of a notice" },
  { color: "paper", on: ["ink"], where: "the other icons of a notice" },
];

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : e.name.endsWith(".tsx") ? [join(dir, e.name)] : [],
  );
}

describe("contrast of the style sheet's text colours", () => {
  for (const [name, theme] of Object.entries(THEMES)) {
    it(`reaches WCAG AA in the ${name} theme`, () => {
      const low: string[] = [];
      for (const p of PAIRS)
        for (const ground of p.on) {
          const ratio = contrast(rgb(theme[p.text], theme), rgb(theme[ground], theme));
          if (ratio < (p.large ? 3 : 4.5)) low.push(`${p.text} on ${ground}: ${ratio.toFixed(2)}:1 (${p.where})`);
        }
      expect(low).toEqual([]);
    });
  }

  for (const [name, theme] of Object.entries(THEMES)) {
    it(`gives controls and icons 3:1 in the ${name} theme`, () => {
      const low: string[] = [];
      for (const p of NON_TEXT)
        for (const ground of p.on) {
          const value = (c: string) => (c === "white" ? c : theme[c]);
          const ratio = contrast(rgb(value(p.color), theme), rgb(value(ground), theme));
          if (ratio < 3) low.push(`${p.color} on ${ground}: ${ratio.toFixed(2)}:1 (${p.where})`);
        }
      expect(low).toEqual([]);
    });
  }

  it("knows the colour of every focus ring the screens draw themselves", () => {
    const rings = new Set<string>();
    for (const file of sources(SRC))
      for (const m of readFileSync(file, "utf8").matchAll(/\boutline-([a-z-]+)\b/g))
        if (`--${m[1]}` in Object.fromEntries(Object.keys(THEMES.light).map((k) => [`--${k}`, 1]))) rings.add(m[1]);
    const checked = new Set(NON_TEXT.map((p) => p.color));
    expect([...rings].filter((r) => !checked.has(r))).toEqual([]);
    expect(rings.has("cherry")).toBe(true);
  });

  it("knows every text colour class the screens use", () => {
    const listed = new Set(PAIRS.map((p) => (p.text === "cherry-text" ? "cherry" : p.text)));
    const used = new Set<string>();
    for (const file of sources(SRC))
      for (const m of readFileSync(file, "utf8").matchAll(/\btext-([a-z-]+)\b/g))
        if (`--${m[1]}` in Object.fromEntries(Object.keys(THEMES.light).map((k) => [`--${k}`, 1]))) used.add(m[1]);
    expect([...used].filter((u) => !listed.has(u) && !NOT_TEXT.has(u))).toEqual([]);
  });
});
