// zorv-devbridge in headless Chromium: only its own pages with its token reach the bound methods,
// and the page waits for the back end to be attached.
//
//   node --test devbridge.test.mjs   (ZORV_DEVBRIDGE, ZORV_TEST_DIST, ZORV_NPM, ZORV_CHROMIUM)

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { join } from "node:path";
import { createInterface } from "node:readline";

const { chromium } = createRequire(join(process.env.ZORV_NPM, "package.json"))("playwright-core");

let bridge, lines, address, origin, token, browser, other;
const said = [];

// The next line of the bridge's output that starts with prefix.
function line(prefix) {
  const seen = said.find((l) => l.startsWith(prefix));
  if (seen) return Promise.resolve(seen);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${prefix}" from the bridge; it said ${said.join(" | ")}`)), 60000);
    lines.on("line", function look(l) {
      if (!l.startsWith(prefix)) return;
      clearTimeout(timer);
      lines.off("line", look);
      resolve(l);
    });
  });
}

before(async () => {
  bridge = spawn(process.env.ZORV_DEVBRIDGE, [process.env.ZORV_TEST_DIST], { stdio: ["pipe", "pipe", "inherit"] });
  lines = createInterface({ input: bridge.stdout });
  lines.on("line", (l) => said.push(l));
  address = (await line("address ")).slice(8);
  const url = new URL(address);
  origin = url.origin;
  token = new URLSearchParams(url.hash.slice(1)).get("token");
  assert.match(token, /^[0-9a-f]{32}$/);
  assert.equal(url.hostname, "127.0.0.1");
  other = createServer((_, res) => res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><p>elsewhere"));
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
  browser = await chromium.launch({ executablePath: process.env.ZORV_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
});

after(async () => {
  await browser?.close();
  other?.close();
  if (bridge && bridge.exitCode === null) {
    bridge.stdin.end();
    await new Promise((r) => bridge.once("exit", r));
  }
});

// Opens a WebSocket from the page and reports how it went: "answered" when a call got its answer,
// else the close code.
const connect = (page, url) =>
  page.evaluate((u) => new Promise((resolve) => {
    const ws = new WebSocket(u);
    ws.onopen = () => ws.send(JSON.stringify({ id: 1, service: "X", method: "Y", args: [] }));
    ws.onmessage = () => {
      resolve("answered");
      ws.close();
    };
    ws.onclose = (e) => resolve(e.code);
  }), url);

// Sends one message on a WebSocket with the right token and returns the answer.
const ask = (page, url, message) =>
  page.evaluate(([u, m]) => new Promise((resolve, reject) => {
    const ws = new WebSocket(u);
    ws.onopen = () => ws.send(JSON.stringify(m));
    ws.onmessage = (e) => {
      const r = JSON.parse(e.data);
      if (r.id === m.id) resolve(r);
    };
    ws.onclose = (e) => reject(new Error(`closed ${e.code}`));
  }), [url, message]);

describe("dev bridge", () => {
  it("shows Starting… before the back end is attached, and records the window it made", async () => {
    const page = await browser.newPage();
    await page.goto(address);
    await page.getByText("Starting…").waitFor();
    await line("record made main");
    bridge.stdin.write("attach\n");
    await line("attached");
    await page.close();
  });

  it("refuses a wrong token and a foreign page, and answers an unknown method", async () => {
    const page = await browser.newPage();
    await page.goto(`${origin}/index.html`);
    const ws = origin.replace("http:", "ws:") + "/bridge?token=";
    assert.equal(await connect(page, ws + token), "answered");
    assert.equal(await connect(page, ws + "0".repeat(32)), 1008);
    assert.equal(await connect(page, ws), 1008);
    const answer = await ask(page, ws + token, { id: 7, service: "NoSuchService", method: "Nothing", args: [] });
    assert.deepEqual(answer, { id: 7, ok: false, error: "no such method" });
    const size = await ask(page, ws + token, { id: 8, window: "setSize", args: [600, 420] });
    assert.equal(size.ok, true);
    await line("record setSize [600,420]");

    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    assert.equal(await connect(page, ws + token), 1008);
    await page.close();
  });
});
