// The window's test page on the scripted mock in headless Chromium, shared by the browser tests:
// a loopback server for the built dist-test folder, one browser, and a page per test with the
// first loads answered.
//
//   ZORV_TEST_DIST: the built dist-test folder; ZORV_NPM: the frontend's folder with
//   playwright-core; ZORV_CHROMIUM: the browser

import { after, before } from "node:test";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { extname, join, normalize } from "node:path";
import { recordToasts } from "./toasts.mjs";

const dist = process.env.ZORV_TEST_DIST;
const { chromium } = createRequire(join(process.env.ZORV_NPM, "package.json"))("playwright-core");
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

let server, base, browser;

before(async () => {
  server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const file = normalize(join(dist, path === "/" ? "index.html" : path));
    if (!file.startsWith(dist)) return res.writeHead(404).end();
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({ executablePath: process.env.ZORV_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
});

after(async () => {
  await browser?.close();
  server?.close();
});

export const ok = (value) => ({ value });
const downloads = [
  { id: "d1", name: "one.mp4", status: "queued", queue: "main" },
  { id: "d2", name: "two.zip", status: "done", path: "/tmp/two.zip" },
];

// The first loads answered; more answers override.
function script(answers = {}) {
  return {
    answers: {
      "DownloadsService.List": ok(downloads),
      "SettingsService.Get": ok({}),
      "SettingsService.Home": ok("/home/u"),
      "SetupService.Status": ok({ connected: false, connectedBefore: true }),
      "QueuesService.List": ok([{ id: "main", name: "Main" }]),
      "QueuesService.Countdown": ok(null),
      "DownloadsService.Remove": ok(null),
      ...answers,
    },
  };
}

export function newContext(options) {
  return browser.newContext(options);
}

export async function open({ answers, colorScheme = "light", init, path = "", size } = {}, context) {
  const ctx = context ?? (await browser.newContext({ colorScheme, viewport: { width: 1000, height: 660 } }));
  const page = await ctx.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(recordToasts);
  if (init) await page.addInitScript(init);
  await page.addInitScript((s) => (window.zorvScript = s), { ...script(answers), size });
  await page.goto(base + path);
  return { page, ctx, errors };
}

export const ready = (page) => page.waitForFunction(() => window.zorvState?.ready.value === true);
export const state = (page, fn) => page.evaluate(fn);
export const calls = (page, key) => page.evaluate((k) => window.zorvMock.calls(k), key);
