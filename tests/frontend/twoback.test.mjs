// Two zorv-devbridge back ends, Alpha and Beta, each with its own home, private desktop bus and
// stand-in notification server, on one fake Zorv Cloud with a coturn on 127.0.0.1 for the direct
// links (zorv-fakecloud): the Devices service across two processes, and the sign-in and Devices
// pages in Chromium on Alpha. The tests share the pair of back ends and run in order.
//
//   node --test twoback.test.mjs   (ZORV_DEVBRIDGE, ZORV_FAKECLOUD, ZORV_TEST_DIST, ZORV_NPM, ZORV_CHROMIUM)

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createRequire } from "node:module";
import { join, relative } from "node:path";
import { createInterface } from "node:readline";
import { started } from "./started.mjs";
import { recordToasts, toasted } from "./toasts.mjs";

const { chromium } = createRequire(join(process.env.ZORV_NPM, "package.json"))("playwright-core");

const email = "me@example.com";
// Wide, for a machine running many tests at once: each wait ends as soon as its condition holds.
const long = 180000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A program of the test's, with the lines it printed.
class Program {
  constructor(file, args, env) {
    this.proc = spawn(file, args, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
    this.said = [];
    this.waiters = new Set();
    this.exited = new Promise((r) => this.proc.once("exit", r));
    createInterface({ input: this.proc.stdout }).on("line", (l) => {
      this.said.push(l);
      for (const w of [...this.waiters]) w();
    });
  }

  // The rest of the first line, from line number `from` on, that starts with prefix.
  line(prefix, from = 0) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.delete(look);
        reject(new Error(`no "${prefix}"; the program said ${this.said.join(" | ")}`));
      }, long);
      const look = () => {
        const found = this.said.slice(from).find((l) => l.startsWith(prefix));
        if (found === undefined) return;
        clearTimeout(timer);
        this.waiters.delete(look);
        resolve(found.slice(prefix.length));
      };
      this.waiters.add(look);
      look();
    });
  }

  // Writes one command and waits for its answer. One command at a time per program.
  ask(command, prefix) {
    const from = this.said.length;
    this.proc.stdin.write(command + "\n");
    return this.line(prefix, from);
  }

  async end() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.stdin.end();
    await this.exited;
  }
}

let browser, cloud, relay, stun, alpha, beta;
const programs = [];
const homes = [];
const work = mkdtempSync(join(tmpdir(), "zorv-twoback-"));

// A back end named name on the fake cloud, attached; prepare(home) runs before it starts. Calls go
// through a page of its own origin, which also keeps the events the back end sends.
async function backEnd(name, prepare) {
  const p = new Program(process.env.ZORV_DEVBRIDGE, [process.env.ZORV_TEST_DIST], {
    ZORV_RELAY_URL: relay,
    ZORV_DEVBRIDGE_STUN: stun,
    ZORV_DEVBRIDGE_NAME: name,
    ZORV_DEVBRIDGE_NOTICES: "1",
    ZORV_DIRECT_ONLY: "lo",
    // Its private desktop's folder, gone with the test's even when the back end is killed.
    TMPDIR: mkdtempSync(join(work, `${name}-`)),
  });
  programs.push(p);
  p.name = name;
  p.address = await p.line("address ");
  p.home = await p.line("home ");
  homes.push(p.home);
  p.inbox = join(p.home, "downloads");
  prepare?.(p.home);
  p.proc.stdin.write("attach\n");
  await p.line("attached");
  const url = new URL(p.address);
  const token = new URLSearchParams(url.hash.slice(1)).get("token");
  p.page = await browser.newPage();
  await p.page.goto(`${url.origin}/calls`);
  await p.page.evaluate((u) => new Promise((resolve, reject) => {
    const ws = new WebSocket(u);
    window.t = { ws, next: 1, pending: new Map(), events: [] };
    ws.onopen = () => resolve();
    ws.onclose = (e) => reject(new Error(`closed ${e.code}`));
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.event) return void window.t.events.push({ name: m.event, at: Date.now(), payload: m.payload });
      window.t.pending.get(m.id)?.(m);
      window.t.pending.delete(m.id);
    };
  }), `${url.origin.replace("http:", "ws:")}/bridge?token=${token}`);
  return p;
}

// The answer of a bound method: { ok, result } or { ok: false, error }.
const answer = (p, service, method, ...args) =>
  p.page.evaluate(([s, m, a]) => new Promise((resolve) => {
    const id = window.t.next++;
    window.t.pending.set(id, resolve);
    window.t.ws.send(JSON.stringify({ id, service: s, method: m, args: a }));
  }), [service, method, args]);

async function call(p, service, method, ...args) {
  const r = await answer(p, service, method, ...args);
  assert.ok(r.ok, `${p.name}: ${service}.${method} answered ${r.error}`);
  return r.result;
}

async function refusal(p, service, method, ...args) {
  const r = await answer(p, service, method, ...args);
  assert.equal(r.ok, false, `${p.name}: ${service}.${method} answered ${JSON.stringify(r.result)}`);
  return r.error;
}

const events = (p, name) => p.page.evaluate((n) => window.t.events.filter((e) => e.name === n), name);

// Waits until check gives something true, and gives it back.
async function until(what, check, ms = long) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) assert.fail(`waited in vain for ${what}`);
    await sleep(250);
  }
}

const state = (p) => call(p, "DevicesService", "State");
const notices = async (p) => JSON.parse(await p.ask("notices", "notices "));
async function noticed(p, summary, body) {
  const match = (n) => n.summary === summary && (body === undefined || n.body === body);
  try {
    return await until(`${p.name}'s notice`, async () => (await notices(p)).find(match));
  } catch {
    assert.fail(`${p.name} showed no "${summary}" with "${body}": ${JSON.stringify(await notices(p))}`);
  }
}
// The other computer as p's Devices service lists it, once check holds for it.
const listed = (p, other, check) =>
  until(`${other.name} listed on ${p.name}`, async () => (await state(p)).computers.find((c) => c.id === other.id && check(c)));

async function signIn(p) {
  await call(p, "CloudService", "Login", email);
  const code = await cloud.ask(`mailbox ${email}`, "code ");
  await call(p, "CloudService", "Verify", email, code);
  await turnOn(p);
}

// Phone access on: the back end connects to the relay as a device of the account.
async function turnOn(p) {
  await call(p, "NodeService", "Set", true);
  p.id = (await call(p, "NodeService", "Status")).id;
  await until(`${p.name} on the relay`, async () => (await cloud.ask(`connections ${p.id}`, "connections ")) === "1");
}

// The files under dir by relative path, with their SHA-256s; sync's own folder left out.
function hashes(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      if (e.name === ".zorv-sync") continue;
      const path = join(d, e.name);
      if (e.isDirectory()) walk(path);
      else if (e.isFile()) out[relative(dir, path)] = createHash("sha256").update(readFileSync(path)).digest("hex");
    }
  };
  try {
    walk(dir);
  } catch {
    return {}; // part files come and go while a folder syncs
  }
  return out;
}

const same = (a, b) => JSON.stringify(Object.entries(a).sort()) === JSON.stringify(Object.entries(b).sort());

function folderOf(files, dir) {
  mkdirSync(dir, { recursive: true });
  files.forEach(([name, bytes]) => {
    mkdirSync(join(dir, name, ".."), { recursive: true });
    writeFileSync(join(dir, name), bytes);
  });
  return hashes(dir);
}

// Downloads for Alpha: a small file, and one that sends a little and then nothing more.
let files;
const stalled = [];

before(async () => {
  files = createServer((req, res) => {
    if (req.url === "/song.bin") return res.writeHead(200, { "content-length": "40000" }).end(Buffer.alloc(40000, 7));
    if (req.url === "/stall.bin") {
      stalled.push(res);
      res.writeHead(200, { "content-length": String(64 << 20) });
      return res.write(Buffer.alloc(1 << 16, 1));
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => files.listen(0, "127.0.0.1", r));
  cloud = new Program(process.env.ZORV_FAKECLOUD, [], {});
  programs.push(cloud);
  relay = await cloud.line("relay ");
  stun = await cloud.line("stun ");
  browser = await chromium.launch({ executablePath: process.env.ZORV_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
  alpha = await backEnd("Alpha");
  beta = await backEnd("Beta", (home) => mkdirSync(join(home, "downloads", "Shared"), { recursive: true }));
});

after(async () => {
  await browser?.close();
  for (const res of stalled) res.destroy();
  files?.close();
  for (const p of programs.reverse()) {
    if (p.proc.signalCode === "SIGSTOP") p.proc.kill("SIGCONT");
    await p.end();
  }
  for (const h of homes) rmSync(h, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
});

describe("two back ends on one fake cloud", () => {
  it("signs in on Alpha's page, lists Beta in the Devices view and syncs a folder into one picked on Beta", async (t) => {
    if (!stun) return t.skip("coturn isn't installed");
    await signIn(beta);
    const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    const page = await ctx.newPage();
    await page.addInitScript(recordToasts);
    await page.goto(alpha.address);
    await started(page);

    // Sign-in through the Zorv Cloud page: the address, the mailed code, then phone access on.
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "Zorv Cloud" }).click();
    const form = page.getByRole("form", { name: "Sign in" });
    await form.getByRole("textbox", { name: "Email address" }).fill(email);
    await form.getByRole("button", { name: "Send code" }).click();
    const typed = page.getByRole("form", { name: "Type the code" });
    await typed.waitFor({ timeout: 60000 });
    const code = await cloud.ask(`mailbox ${email}`, "code ");
    assert.match(code, /\S/);
    await typed.getByRole("textbox", { name: "Code" }).fill(code);
    await typed.getByRole("button", { name: "Sign in" }).click();
    await page.getByText(`Signed in as ${email}`).waitFor({ timeout: 60000 });
    await page.getByRole("checkbox", { name: "Take links from my other devices" }).check({ timeout: 60000 });
    alpha.id = (await call(alpha, "NodeService", "Status")).id;
    await until("Alpha on the relay", async () => (await cloud.ask(`connections ${alpha.id}`, "connections ")) === "1");
    // The page hears that the link is up, and says so.
    await page.getByText(/^Connected to Zorv Cloud as /).waitFor({ timeout: long });

    // The Devices view lists Beta, online.
    await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: "Devices" }).click();
    const device = page.getByRole("region", { name: "Beta" });
    await device.getByText("Online").waitFor({ timeout: long });

    // "Sync a folder…": a folder here, and on Beta a folder browsed from its places.
    const here = join(work, "Notes");
    const want = folderOf([["a.txt", "first"], ["deep/b.txt", "second"]], here);
    alpha.proc.stdin.write(`folder ${here}\n`);
    await device.getByRole("button", { name: "Sync a folder…" }).click();
    const dialog = page.getByRole("dialog", { name: "Sync a folder with Beta" });
    await dialog.getByRole("button", { name: "Choose…" }).click();
    await dialog.getByText(here).waitFor();
    const remote = dialog.getByRole("list", { name: "Folders on Beta" });
    await remote.getByRole("button", { name: "downloads", exact: true }).click({ timeout: long });
    await remote.getByRole("button", { name: "Shared", exact: true }).click({ timeout: long });
    const there = join(beta.inbox, "Shared");
    await dialog.getByText(there, { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Sync", exact: true }).click();
    await toasted(page, `Asked Beta: ${here} syncs once it's allowed there`);

    // Beta asks its user first; nothing moves before the yes.
    const asked = await noticed(beta, "Alpha asks to sync a folder here");
    assert.equal(asked.body, `Into ${there}. Nothing syncs until you allow it in Devices. Once you allow it, the files in it go to Alpha too.`);
    // Clicked, the notice opens Beta's window on the Devices view.
    assert.equal(await beta.ask(`click ${asked.summary}`, "clicked "), "yes");
    await until("Beta's Devices view asked for", async () => (await events(beta, "tool:show")).some((e) => e.payload === "view:devices"));
    const link = (await state(beta)).links.find((l) => l.asked);
    assert.ok(link, "Beta holds no asked link");
    assert.deepEqual(hashes(there), {});
    await call(beta, "DevicesService", "Allow", link.id);
    await until("the folder on Beta", () => same(hashes(there), want));

    // Alpha's page shows the link under Beta, with Beta's route.
    const row = device.locator("li[data-link]");
    await row.getByText("Both ways").waitFor({ timeout: long });
    await device.getByText(/^Online · /).waitFor({ timeout: long });
    await row.getByText(/^(Up to date|Last change .*)$/).waitFor({ timeout: long });
    assert.notEqual((await listed(alpha, beta, () => true)).route, "");
    alpha.view = { page, ctx, device };
  });

  it("shows a large send on Alpha's page, with at most 5 devices:changed a second", async (t) => {
    if (!alpha.view) return t.skip("no Devices view open");
    const { page } = alpha.view;
    const big = join(work, "big.bin");
    const size = 64 << 20;
    writeFileSync(big, Buffer.alloc(size, 3));
    const from = (await events(alpha, "devices:changed")).length;
    const start = Date.now();
    await call(alpha, "DevicesService", "SendFiles", beta.id, [big]);
    const transfers = page.getByRole("region", { name: "Transfers" });
    await transfers.getByText("big.bin").waitFor({ timeout: long });
    await transfers.getByRole("button", { name: "Stop sending" }).waitFor();
    await noticed(beta, "From Alpha", `big.bin, in ${beta.inbox}`);
    assert.equal(statSync(join(beta.inbox, "big.bin")).size, size);
    await transfers.waitFor({ state: "detached", timeout: long });
    await sleep(1000); // a last announcement of the end
    const seen = (await events(alpha, "devices:changed")).slice(from);
    const seconds = (Date.now() - start) / 1000;
    // One announcement per 200 ms timer, the next armed only after the last fired.
    t.diagnostic(`${seen.length} devices:changed in ${seconds.toFixed(1)} s of a ${size >> 20} MiB send`);
    assert.ok(seen.length >= 2, String(seen.length));
    assert.ok(seen.length <= 5 * seconds + 1, `${seen.length} events in ${seconds} s`);
  });

  it("syncs a folder of 30 files into Beta's inbox with the same SHA-256s, and Beta says so", async (t) => {
    if (!alpha.id) return t.skip("Alpha isn't signed in");
    const photos = join(work, "Photos");
    const want = folderOf(
      Array.from({ length: 30 }, (_, i) => [`${i < 10 ? "sub/" : ""}p${String(i).padStart(2, "0")}.jpg`, Buffer.alloc(1000 + i * 37, 97 + (i % 26))]),
      photos,
    );
    assert.equal(Object.keys(want).length, 30);
    await call(alpha, "DevicesService", "AddLink", beta.id, photos, "mirror", "");
    await until("Photos on Beta", () => same(hashes(join(beta.inbox, "Photos")), want));
    await noticed(beta, "Alpha keeps Photos alike with this computer", `In ${join(beta.inbox, "Photos")}. Change where in Devices.`);
  });

  it("sends only finished downloads, and a file name with markup's \"&\" reaches Beta's notice as text", async (t) => {
    if (!alpha.id) return t.skip("Alpha isn't signed in");
    const at = `http://127.0.0.1:${files.address().port}`;
    // Downloads go straight to the download folder, with no question where.
    const settings = await call(alpha, "SettingsService", "Get");
    await call(alpha, "SettingsService", "Set", { ...settings, ask: false });
    const done = (await call(alpha, "DownloadsService", "Add", `${at}/song.bin`)).download.id;
    const running = (await call(alpha, "DownloadsService", "Add", `${at}/stall.bin`)).download.id;
    await until("the finished download", async () => (await call(alpha, "DownloadsService", "Get", done)).status === "done");
    assert.equal(await refusal(alpha, "DevicesService", "SendDownloads", beta.id, [running, "nope"]), "nothing finished to send");
    await call(alpha, "DevicesService", "SendDownloads", beta.id, [running, done]);
    await noticed(beta, "From Alpha", `song.bin, in ${beta.inbox}`);
    assert.equal(statSync(join(beta.inbox, "song.bin")).size, 40000);
    assert.equal(existsSync(join(beta.inbox, "stall.bin")), false);

    // "<" and ">" don't travel in names (a Windows computer couldn't hold them): the markup is "&".
    const odd = join(work, "Tom & Jerry.txt");
    writeFileSync(odd, "odd");
    await call(alpha, "DevicesService", "SendFiles", beta.id, [odd]);
    // The stand-in server reads markup: the name comes escaped, and shows as it is.
    await noticed(beta, "From Alpha", `Tom &amp; Jerry.txt, in ${beta.inbox}`);
    assert.equal(readFileSync(join(beta.inbox, "Tom & Jerry.txt"), "utf8"), "odd");
  });

  it("refuses a phone and Alpha itself, and tells a stopped Beta from one that is off", async (t) => {
    if (!alpha.id) return t.skip("Alpha isn't signed in");
    const phone = await cloud.ask(`phone ${email} Pixel`, "phone ");
    for (const id of [phone, alpha.id]) {
      assert.equal(await refusal(alpha, "DevicesService", "Folders", id, ""), "that computer isn't on your account");
      assert.equal(await refusal(alpha, "DevicesService", "SendFiles", id, ["/x"]), "that computer isn't on your account");
    }

    // Stopped, Beta stays connected to the relay but answers nothing.
    await listed(alpha, beta, (c) => c.online);
    beta.proc.kill("SIGSTOP");
    assert.equal(await cloud.ask(`connections ${beta.id}`, "connections "), "1");
    assert.equal(await refusal(alpha, "DevicesService", "Folders", beta.id, ""), "Beta can't be reached directly right now");

    // Ended, Beta leaves the relay, and the account lists it off.
    beta.proc.kill("SIGKILL");
    await beta.exited;
    await until("Beta off the relay", async () => (await cloud.ask(`connections ${beta.id}`, "connections ")) === "0");
    await listed(alpha, beta, (c) => !c.online);
    assert.equal(await refusal(alpha, "DevicesService", "Folders", beta.id, ""), "Beta is off, or Zorv isn't open on it");
  });

  it("starts a computer on a sync.json that isn't JSON: phone access runs and syncing is refused", async (t) => {
    if (!alpha.id) return t.skip("Alpha isn't signed in");
    const gamma = await backEnd("Gamma", (home) => {
      mkdirSync(join(home, "sync"), { recursive: true });
      writeFileSync(join(home, "sync", "sync.json"), "this isn't JSON");
    });
    await signIn(gamma);
    assert.equal((await call(gamma, "NodeService", "Status")).on, true);
    assert.equal(await refusal(gamma, "DevicesService", "SyncNow", ""), "zorv is still starting");
    assert.equal((await state(gamma)).on, false);
    await listed(alpha, gamma, (c) => c.online);
    assert.equal(await refusal(alpha, "DevicesService", "Folders", gamma.id, ""), "syncing with other computers isn't available there");
  });

  it("signed out, Alpha's syncing is off and changes are refused", async (t) => {
    if (!alpha.id) return t.skip("Alpha isn't signed in");
    await call(alpha, "CloudService", "Logout");
    assert.equal((await state(alpha)).on, false);
    assert.equal(
      await refusal(alpha, "DevicesService", "AddLink", beta.id, work, "send", ""),
      "syncing needs Zorv Cloud: sign in, in Settings",
    );
  });
});
