// The window's test page on the scripted mock in headless Chromium, shared by the browser tests:
// a loopback server for the built dist-test folder, one browser, and a page per test with the
// first loads answered.
//
//   ZORV_TEST_DIST: the built dist-test folder; ZORV_NPM: the frontend's folder with
//   playwright-core; ZORV_CHROMIUM: the browser

import { after, before } from "node:test";
import { createRequire } from "node:module";
import { join } from "node:path";
import { serveFolder } from "./serve.mjs";
import { recordToasts } from "./toasts.mjs";

const dist = process.env.ZORV_TEST_DIST;
const { chromium } = createRequire(join(process.env.ZORV_NPM, "package.json"))("playwright-core");

let server, base, browser;

before(async () => {
  ({ server, base } = await serveFolder(dist));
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
