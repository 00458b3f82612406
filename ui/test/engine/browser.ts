// Headless Chromium from the system's package, driven by playwright-core. Nothing is downloaded: the
// browser is the one on the machine and runs with a fresh, empty profile.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, expect } from "vitest";

const CANDIDATES = [process.env.QUENLOR_CHROMIUM, "/usr/lib/chromium/chromium", "/usr/bin/chromium"];

export function chromiumPath(): string {
  const found = CANDIDATES.find((p): p is string => !!p && existsSync(p));
  if (!found) throw new Error("Chromium is missing: install the Debian package chromium (scripts/setup does)");
  return found;
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "quenlor-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface Server {
  base: string;
  hits: string[];
  close(): Promise<void>;
}

/** An HTTP server on a free loopback port that records every request path. */
export async function serve(handler?: (req: IncomingMessage, res: ServerResponse) => void): Promise<Server> {
  const hits: string[] = [];
  const server = createServer((req, res) => {
    hits.push(req.url ?? "");
    if (handler) handler(req, res);
    else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    base: `http://127.0.0.1:${port}`,
    hits,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

let signs = 0;

/**
 * The sign a "no request" check waits for: the page asks `server` for one image now, and this returns once that
 * request has arrived, so that what the page would have asked for before has been asked for by then. The sign's
 * own hit is taken out of `server.hits`; its URL is returned.
 */
export async function requestSign(page: Page, server: Server): Promise<string> {
  const path = `/sign-${++signs}`;
  await page.evaluate((url) => {
    new Image().src = url;
  }, server.base + path);
  await expect.poll(() => server.hits.includes(path), { timeout: 10000 }).toBe(true);
  server.hits.splice(server.hits.indexOf(path), 1);
  return server.base + path;
}

const UI_ROOT = fileURLToPath(new URL("../..", import.meta.url));

/**
 * The production build of the interface in a fresh directory "<prefix>XXXXXX", served on a free loopback port
 * with every unknown path answered by index.html, as the shell does. close() also removes the build.
 */
export async function serveApp(prefix: string): Promise<Server> {
  const out = mkdtempSync(join(tmpdir(), prefix));
  await build({ root: UI_ROOT, configFile: join(UI_ROOT, "vite.config.ts"), logLevel: "silent", build: { outDir: out, emptyOutDir: true } });
  const isFile = (p: string) => existsSync(p) && statSync(p).isFile();
  const server = await serve((req, res) => {
    let path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname).replace(/^\//, "");
    if (!isFile(join(out, path))) path = "index.html";
    const type = path.endsWith(".js") ? "text/javascript" : path.endsWith(".css") ? "text/css" : path.endsWith(".html") ? "text/html" : "font/woff2";
    res.writeHead(200, { "Content-Type": type });
    res.end(readFileSync(join(out, path)));
  });
  return {
    ...server,
    close: async () => {
      await server.close();
      rmSync(out, { recursive: true, force: true });
    },
  };
}

/**
 * The built interface served and a browser for the tests of one file: both started before the file's first test and
 * closed after its last.
 */
export function appInBrowser(prefix: string): { readonly browser: Browser; readonly site: Server } {
  let browser: Browser | undefined;
  let site: Server | undefined;
  beforeAll(async () => {
    site = await serveApp(prefix);
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
  });
  return {
    get browser() {
      return browser!;
    },
    get site() {
      return site!;
    },
  };
}
