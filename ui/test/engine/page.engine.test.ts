// The built page in Chromium, served the way the shell serves it (same paths, the program's security
// policy): style sheet, fonts and both themes apply, nothing breaks the policy, and the build is repeatable.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { build } from "vite";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, serve, type Browser, type Server } from "./browser";

const POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: https: http:",
  "font-src 'self' data:",
  "connect-src 'self'",
  "frame-src 'self' about:",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join("; ");

const TYPES: Record<string, string> = {
  html: "text/html",
  js: "text/javascript",
  css: "text/css",
  woff2: "application/font-woff",
};

const root = fileURLToPath(new URL("../..", import.meta.url));
const work = mkdtempSync(join(tmpdir(), "quenlor-ui-page-"));
const outA = join(work, "a");
const outB = join(work, "b");
let browser: Browser;
let server: Server;

function files(dir: string): string[] {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath, e.name).slice(dir.length + 1))
    .sort();
}

async function buildInto(outDir: string) {
  await build({ root, configFile: join(root, "vite.config.ts"), logLevel: "silent", build: { outDir, emptyOutDir: true } });
}

beforeAll(async () => {
  await buildInto(outA);
  await buildInto(outB);
  server = await serve((req, res) => {
    let path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname).replace(/\/$/, "").replace(/^\//, "");
    if (path === "" || !files(outA).includes(path)) path = "index.html";
    const ext = path.split(".").pop() ?? "";
    const headers: Record<string, string> = { "Content-Type": TYPES[ext] ?? "application/octet-stream" };
    if (ext === "html") headers["Content-Security-Policy"] = POLICY;
    res.writeHead(200, headers);
    res.end(readFileSync(join(outA, path)));
  });
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  rmSync(work, { recursive: true, force: true });
});

describe("the built page", () => {
  it("is one page, one script, one style sheet and the five fonts, named by content hash", () => {
    const names = files(outA);
    const hashed = /^assets\/(index|geist-400|geist-500|geist-600|geist-mono-var|bricolage-grotesque-var)-[\w-]{8}\.(js|css|woff2)$/;
    expect(names).toHaveLength(8);
    expect(names).toContain("index.html");
    expect(names.filter((n) => n !== "index.html").every((n) => hashed.test(n))).toBe(true);
    expect(names.filter((n) => n.endsWith(".woff2"))).toHaveLength(5);
  });

  it("carries no inline script or style, only the two assets in its head", () => {
    const html = readFileSync(join(outA, "index.html"), "utf8");
    const js = files(outA).find((n) => n.endsWith(".js"))!;
    const css = files(outA).find((n) => n.endsWith(".css"))!;
    expect(html).toMatch(/^<!doctype html>\s*<html lang="de">/);
    expect(html).toContain(`<script type="module" crossorigin src="/${js}"></script>`);
    expect(html).toContain(`<link rel="stylesheet" crossorigin href="/${css}">`);
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html).not.toMatch(/<style|style=/);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });

  it("builds the same bytes twice", () => {
    expect(files(outB)).toEqual(files(outA));
    for (const f of files(outA)) expect(readFileSync(join(outB, f)).equals(readFileSync(join(outA, f))), f).toBe(true);
  });

  it.each([
    ["light", "light", "rgb(244, 241, 239)", "rgb(224, 25, 90)"],
    ["dark", "light", "rgb(17, 13, 15)", "rgb(255, 61, 127)"],
    ["system", "dark", "rgb(17, 13, 15)", "rgb(255, 61, 127)"],
    ["system", "light", "rgb(244, 241, 239)", "rgb(224, 25, 90)"],
  ] as const)("stored theme %s on a %s desktop: tokens, fonts, no policy violation", async (stored, desktop, paper, cherry) => {
    const page = await browser.context.newPage();
    const problems: string[] = [];
    page.on("console", (m) => {
      if (m.type() === "error" || m.type() === "warning") problems.push(m.text());
    });
    page.on("pageerror", (e) => problems.push(String(e)));
    await page.emulateMedia({ colorScheme: desktop });
    // a bridge that answers the settings read the way the shell does; every other command is refused
    await page.addInitScript((theme) => {
      (globalThis as { __QUENLOR__?: unknown }).__QUENLOR__ = {
        invoke: (command: string) =>
          command === "settings_get"
            ? Promise.resolve({ theme, conversations: true, autostart: false, closeToTray: true })
            : Promise.reject("not in this test"),
        listen: () => Promise.resolve(() => undefined),
      };
    }, stored);
    await page.goto(`${server.base}/`);
    await page.waitForSelector('[data-ui="root"]');

    const state = await page.evaluate(async () => {
      await Promise.all(
        ['400 16px "Geist"', '500 16px "Geist"', '600 16px "Geist"', '16px "Geist Mono"', '800 16px "Bricolage Grotesque"'].map(
          (f) => document.fonts.load(f),
        ),
      );
      await document.fonts.ready;
      const faces = [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`).sort();
      const body = getComputedStyle(document.body);
      const mark = document.querySelector("svg path.fill-cherry")!;
      return {
        theme: document.documentElement.dataset.theme,
        stored: localStorage.getItem("quenlor-mail-theme"),
        background: body.backgroundColor,
        font: body.fontFamily,
        scheme: getComputedStyle(document.documentElement).colorScheme,
        cherry: getComputedStyle(mark).fill,
        faces,
      };
    });
    const effective = stored === "system" ? desktop : stored;
    expect(state.theme).toBe(effective);
    expect(state.stored).toBe(JSON.stringify(stored));
    expect(state.background).toBe(paper);
    expect(state.cherry).toBe(cherry);
    expect(state.scheme).toBe(effective);
    expect(state.font.startsWith('Geist, ui-sans-serif')).toBe(true);
    expect(state.faces).toEqual([
      "Bricolage Grotesque 200 800 loaded",
      "Geist 400 loaded",
      "Geist 500 loaded",
      "Geist 600 loaded",
      "Geist Mono 100 900 loaded",
    ]);
    expect(problems).toEqual([]);

    const shots = process.env.QUENLOR_SHOTS;
    if (shots) {
      mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: join(shots, `page-${stored}-${desktop}.png`) });
    }
    await page.close();
  });

  it("applies the base rules and component classes", async () => {
    const page = await browser.context.newPage();
    await page.emulateMedia({ colorScheme: "light", reducedMotion: "reduce" });
    await page.goto(`${server.base}/`);
    await page.waitForSelector('[data-ui="root"]');
    const styles = await page.evaluate(() => {
      const root = document.querySelector('[data-ui="root"]')!;
      const add = (html: string) => {
        const box = document.createElement("div");
        box.innerHTML = html;
        root.appendChild(box);
        return box.firstElementChild as HTMLElement;
      };
      const input = add('<input class="input">');
      const selectable = add('<p class="selectable">x</p>');
      const empty = add('<div class="composer-body" data-placeholder="Nachricht"></div>');
      const filled = add('<div class="composer-body" data-placeholder="Nachricht"><br></div>');
      const toggle = add('<input type="checkbox" class="toggle" checked>') as HTMLInputElement;
      const primary = add('<button class="btn-primary">Senden</button>');
      const heading = add("<h2>Titel</h2>");
      const kbd = add('<span class="kbd">Strg</span>');
      const dialog = add("<dialog>d</dialog>") as HTMLDialogElement;
      dialog.show();
      const cs = (el: Element, pseudo?: string) => getComputedStyle(el, pseudo);
      return {
        body: cs(document.body).userSelect,
        input: cs(input).userSelect,
        selectable: cs(selectable).userSelect,
        inputHeight: cs(input).height,
        placeholder: cs(empty, "::before").content,
        filledPlaceholder: cs(filled, "::before").content,
        toggle: [cs(toggle).backgroundColor, cs(toggle).width, cs(toggle).height],
        knob: cs(toggle, "::before").transform,
        primary: [cs(primary).backgroundColor, cs(primary).color, cs(primary).height],
        heading: [cs(heading).fontFamily.split(",")[0], cs(heading).fontWeight, cs(heading).color],
        kbd: cs(kbd).fontFamily.split(",")[0],
        dialogAnimation: [cs(dialog).animationName, cs(dialog).animationDuration],
      };
    });
    expect(styles).toEqual({
      body: "none",
      input: "text",
      selectable: "text",
      inputHeight: "44px",
      placeholder: '"Nachricht"',
      filledPlaceholder: "none",
      toggle: ["rgb(224, 25, 90)", "40px", "24px"],
      knob: "matrix(1, 0, 0, 1, 16, 0)",
      primary: ["rgb(224, 25, 90)", "rgb(255, 255, 255)", "36px"],
      heading: ['"Bricolage Grotesque"', "700", "rgb(22, 17, 15)"],
      kbd: '"Geist Mono"',
      dialogAnimation: ["pop", "1e-05s"],
    });
    await page.close();
  });
});
