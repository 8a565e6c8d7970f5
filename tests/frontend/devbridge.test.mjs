// zorv-devbridge in headless Chromium: only its own pages with its token reach the bound methods,
// and the page waits for the back end to be attached; then the pages against the real back end.
//
//   node --test devbridge.test.mjs   (ZORV_DEVBRIDGE, ZORV_TEST_DIST, ZORV_NPM, ZORV_CHROMIUM)

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, truncateSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { started } from "./started.mjs";

// How long a step may take before the test gives up: generous, as the back end runs under the
// sanitizers and real ffmpeg, and the suite runs many such tests at once.
const patient = 180000;
import { recordToasts, toasted } from "./toasts.mjs";

const { chromium } = createRequire(join(process.env.ZORV_NPM, "package.json"))("playwright-core");

let bridge, lines, address, origin, token, browser, other, home;
// The back end's freedesktop Trash: a folder of the test's own, never the user's.
const data = mkdtempSync(join(tmpdir(), "zorv-data-"));
// A podcast's feed on loopback: its episodes are one short ffmpeg-made song of the same server, and
// a test adds episodes as it goes.
let podcast, episode;
let episodes = 2;

function fakePodcast(req, res) {
  const at = `http://127.0.0.1:${podcast.address().port}`;
  if (req.url === "/talk.rss") {
    let items = "";
    for (let n = episodes; n >= 1; n--) {
      items += `<item><title>Episode ${n}</title><guid>ep-${n}</guid><enclosure url="${at}/ep${n}.mp3" type="audio/mpeg" length="${episode.length}"/></item>`;
    }
    res.writeHead(200, { "content-type": "application/rss+xml" });
    return res.end(`<?xml version="1.0"?><rss version="2.0"><channel><title>Talk</title>${items}</channel></rss>`);
  }
  if (/^\/ep\d+\.mp3$/.test(req.url ?? "")) {
    return res.writeHead(200, { "content-type": "audio/mpeg", "content-length": String(episode.length) }).end(episode);
  }
  res.writeHead(404).end();
}

// OpenSubtitles as a loopback fake: the key "good-key" works, and with a user "me" signs in with
// the password "pw"; anything else is refused. It has German subtitles only, 17 downloads left.
let subtitles;
const heard = [];

function fakeOpenSubtitles(req, res) {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    heard.push(`${req.method} ${req.url} ${req.headers["api-key"]}`);
    const answer = (status, value) => res.writeHead(status, { "content-type": "application/json" }).end(JSON.stringify(value));
    if (req.url === "/german.srt") return res.writeHead(200, { "content-type": "text/plain" }).end("1\n00:00:00,500 --> 00:00:02,000\nHallo\n");
    if (req.headers["api-key"] !== "good-key") return answer(401, { message: "Invalid API key" });
    if (req.method === "GET" && req.url.startsWith("/subtitles?")) {
      const german = new URL(req.url, "http://x").searchParams.get("languages") === "de";
      return answer(200, { data: german ? [{ attributes: { download_count: 9, files: [{ file_id: 42 }] } }] : [] });
    }
    if (req.method === "POST" && req.url === "/download") {
      return answer(200, { link: `http://127.0.0.1:${subtitles.address().port}/german.srt`, remaining: 17 });
    }
    if (req.method === "POST" && req.url === "/login") {
      const { username, password } = JSON.parse(body || "{}");
      return username === "me" && password === "pw" ? answer(200, { token: "t0ken" }) : answer(401, { message: "Wrong user or password" });
    }
    if (req.method === "GET" && req.url === "/infos/languages") return answer(200, { data: [] });
    answer(404, { message: "no such page" });
  });
}
const said = [];
// The back end's log (its standard error), echoed as it comes.
const logged = [];
let logLines;

// The first line of the back end's log that holds every one of the texts.
function logLine(...texts) {
  const holds = (l) => texts.every((t) => l.includes(t));
  const seen = logged.find(holds);
  if (seen) return Promise.resolve(seen);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the back end didn't log ${texts.join(" and ")}`)), patient);
    logLines.on("line", function look(l) {
      if (!holds(l)) return;
      clearTimeout(timer);
      logLines.off("line", look);
      resolve(l);
    });
  });
}

// The next line of the bridge's output that starts with prefix.
function line(prefix) {
  const seen = said.find((l) => l.startsWith(prefix));
  if (seen) return Promise.resolve(seen);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${prefix}" from the bridge; it said ${said.join(" | ")}`)), patient);
    lines.on("line", function look(l) {
      if (!l.startsWith(prefix)) return;
      clearTimeout(timer);
      lines.off("line", look);
      resolve(l);
    });
  });
}

before(async () => {
  subtitles = createServer(fakeOpenSubtitles);
  await new Promise((r) => subtitles.listen(0, "127.0.0.1", r));
  ff("-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", join(data, "episode.mp3"));
  episode = readFileSync(join(data, "episode.mp3"));
  podcast = createServer(fakePodcast);
  await new Promise((r) => podcast.listen(0, "127.0.0.1", r));
  bridge = spawn(process.env.ZORV_DEVBRIDGE, [process.env.ZORV_TEST_DIST], {
    stdio: ["pipe", "pipe", "pipe"],
    env: {
      ...process.env,
      XDG_DATA_HOME: data,
      // No session bus: secrets stay in the back end's own files, never in the user's keyring.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(data, "no-bus")}`,
      ZORV_DEVBRIDGE_OPENSUBTITLES: `http://127.0.0.1:${subtitles.address().port}`,
      ZORV_DEVBRIDGE_CATALOGUES: "1",
      ZORV_DEVBRIDGE_UPDATES: "1",
    },
  });
  lines = createInterface({ input: bridge.stdout });
  logLines = createInterface({ input: bridge.stderr });
  logLines.on("line", (l) => {
    logged.push(l);
    process.stderr.write(l + "\n");
  });
  lines.on("line", (l) => said.push(l));
  address = (await line("address ")).slice(8);
  home = (await line("home ")).slice(5);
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
  subtitles?.close();
  podcast?.close();
  rmSync(data, { recursive: true, force: true });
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
    // The page keeps trying its first loads, and loads once the back end is there.
    await page.waitForFunction(() => window.zorvState?.ready.value === true, null, { timeout: patient });
    await page.getByText("Starting…").waitFor({ state: "detached" });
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

const ff = (...args) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args]);

// Waits until the folder's names pass the check (within the test's patience); a folder not there
// yet holds nothing.
async function names(dir, check) {
  for (const end = Date.now() + patient; Date.now() < end;) {
    const now = existsSync(dir) ? readdirSync(dir).sort() : [];
    if (check(now)) return now;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${dir} holds ${readdirSync(dir).join(", ")}`);
}

// Waits for the back end and opens the window's page on it.
async function backEnd(init, arg) {
  if (!said.includes("attached")) {
    bridge.stdin.write("attach\n");
    await line("attached");
  }
  const ctx = await browser.newContext({ viewport: { width: 1000, height: 660 } });
  ctx.setDefaultTimeout(patient);
  const page = await ctx.newPage();
  await page.addInitScript(recordToasts);
  if (init) await page.addInitScript(init, arg);
  await page.goto(address);
  await started(page);
  return { page, ctx };
}

describe("the pages against the back end", () => {
  it("stores a theme and a shortcut in settings.json and shows them again", async () => {
    const { page, ctx } = await backEnd();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("group", { name: "Theme" }).getByRole("button", { name: "Dark" }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "Shortcuts" }).click();
    const picker = page.getByRole("button", { name: "Search downloads", exact: true });
    await picker.click();
    await picker.getByText("Press the keys…").waitFor();
    await page.keyboard.press("Control+K");
    await toasted(page, "Ctrl+K no longer does “Add a link”");
    await page.waitForFunction(() => window.zorvState.settings.value.keys?.search === "Ctrl+K");
    const stored = JSON.parse(readFileSync(join(home, "settings.json"), "utf8"));
    assert.equal(stored.theme, "dark");
    assert.deepEqual(stored.keys, { add: "", search: "Ctrl+K" });
    await page.reload();
    await started(page);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "Shortcuts" }).click();
    assert.deepEqual(await picker.locator("kbd").allTextContents(), ["Ctrl", "K"]);
    assert.equal(await page.getByRole("button", { name: "Add a link", exact: true }).textContent(), "No shortcut");
    await ctx.close();
  });

  it("looks a folder of ffmpeg-made clips over and finds a truncated one with Check files", async () => {
    const dir = mkdtempSync(join(tmpdir(), "zorv-tools-"));
    try {
      ff("-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=10", "-f", "lavfi", "-i", "sine=duration=3",
        "-c:v", "mpeg4", "-c:a", "aac", "-shortest", join(dir, "clip.mp4"));
      ff("-f", "lavfi", "-i", "sine=duration=3", "-c:a", "libmp3lame", join(dir, "song.mp3"));
      ff("-i", join(dir, "clip.mp4"), "-c", "copy", join(dir, "broken.mp4"));
      truncateSync(join(dir, "broken.mp4"), Math.floor(statSync(join(dir, "broken.mp4")).size / 2));
      const { page, ctx } = await backEnd((d) => localStorage.setItem("zorv.tools.folder", d), dir);
      await page.keyboard.press("Control+4");
      const overview = page.getByRole("region", { name: "Overview" });
      await overview.getByRole("button", { name: "Look again" }).waitFor({ timeout: patient });
      await overview.getByText("2 videos, 1 song", { exact: true }).waitFor({ timeout: patient });
      // A finding names the file it is about; the checks that found nothing make one sentence.
      const findings = overview.getByRole("list", { name: "Findings" });
      await findings.getByRole("listitem").filter({ hasText: "broken.mp4" }).filter({ hasText: /can't be opened|stops early/ }).waitFor();
      await overview.getByText("No copies.", { exact: true }).waitFor();
      for (const raw of ["copies", "broken files", "subtitles"]) assert.equal(await overview.getByText(raw, { exact: true }).count(), 0, raw);
      await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Check files" }).click();
      const check = page.getByRole("region", { name: "Check files" });
      await check.getByRole("button", { name: "Check", exact: true }).click();
      await check.locator("tr[data-path$='broken.mp4']").waitFor({ timeout: patient });
      assert.equal(await check.locator("tr[data-path$='clip.mp4']").count(), 0);
      await ctx.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("converts with real ffmpeg, renames and undoes it, and bins an identical copy into the Trash", async () => {
    const dir = mkdtempSync(join(tmpdir(), "zorv-tools-"));
    const songs = mkdtempSync(join(tmpdir(), "zorv-songs-"));
    try {
      ff("-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=10", "-f", "lavfi", "-i", "sine=duration=3",
        "-c:v", "mpeg4", "-c:a", "aac", "-shortest", "-metadata", "title=Night Walk", join(dir, "clip.mp4"));
      let { page, ctx } = await backEnd((d) => localStorage.setItem("zorv.tools.folder", d), dir);
      await page.keyboard.press("Control+4");
      const bar = page.getByRole("navigation", { name: "Tools" });
      await bar.getByRole("button", { name: "Convert & shrink" }).click();
      const convert = page.getByRole("region", { name: "Convert & shrink" });
      await convert.getByRole("button", { name: "Just the audio" }).click();
      await convert.getByRole("list", { name: "Plan" }).getByText(/clip\.mp4 →/).waitFor({ timeout: patient });
      await convert.getByRole("button", { name: "Convert", exact: true }).click();
      await names(dir, (n) => n.includes("clip.mp3"));
      await convert.getByRole("button", { name: "Convert", exact: true }).waitFor({ timeout: patient });
      assert.equal(await convert.getByRole("alert").count(), 0);
      // Each file's outcome: what it became, and how big.
      const size = statSync(join(dir, "clip.mp3")).size;
      await convert.getByRole("list", { name: "Converted" }).getByText(/^Done: clip\.mp3, \d+(\.\d)? KB$/).waitFor();
      assert.ok(size > 0);

      await bar.getByRole("button", { name: "Rename" }).click();
      const rename = page.getByRole("region", { name: "Rename" });
      await rename.getByRole("button", { name: "Videos" }).click();
      await rename.getByRole("list", { name: "Names" }).getByText(/clip\.mp4 → .*Night Walk/).waitFor({ timeout: patient });
      await rename.getByRole("button", { name: "Rename", exact: true }).click();
      await names(dir, (n) => !n.includes("clip.mp4") && n.some((x) => x.includes("Night Walk") && x.endsWith(".mp4")));
      await rename.getByRole("button", { name: "Undo the last rename" }).click();
      await toasted(page, /^Put back \d+ names$/);
      await names(dir, (n) => n.includes("clip.mp4"));

      ff("-f", "lavfi", "-i", "sine=duration=3", "-c:a", "libmp3lame", join(songs, "song.mp3"));
      copyFileSync(join(songs, "song.mp3"), join(songs, "song copy.mp3"));
      await ctx.close();
      const again = await backEnd((d) => localStorage.setItem("zorv.tools.folder", d), songs);
      page = again.page;
      ctx = again.ctx;
      await page.keyboard.press("Control+4");
      await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Find duplicates" }).click();
      const dupes = page.getByRole("region", { name: "Find duplicates" });
      await dupes.getByText("2 files").waitFor({ timeout: patient });
      await dupes.getByRole("button", { name: "Same file" }).click();
      await dupes.getByRole("button", { name: "Find duplicates" }).click();
      await dupes.getByRole("button", { name: "Move the other copies to the bin" }).click({ timeout: patient });
      await toasted(page, "Moved 1 to the bin");
      await names(songs, (n) => n.length === 1);
      assert.equal(readdirSync(join(data, "Trash", "files")).length, 1);
      await ctx.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
      rmSync(songs, { recursive: true, force: true });
    }
  });

  it("adds an OpenSubtitles key through the back end's check, keeps it out of the page's storage, and removes it", async () => {
    const { page, ctx } = await backEnd();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "Subtitles & lyrics" }).click();
    const form = page.getByRole("form", { name: "OpenSubtitles" });
    const key = form.getByRole("textbox", { name: "API key" });
    await key.fill("wrong-key");
    await form.getByRole("button", { name: "Save" }).click();
    await form.getByRole("alert").waitFor({ timeout: patient });
    await key.fill("good-key");
    await form.getByRole("textbox", { name: "User name (optional)" }).fill("me");
    await form.getByLabel("Password").fill("pw");
    await form.getByRole("button", { name: "Save" }).click();
    await page.getByText("Key added · Signed in as me").waitFor({ timeout: patient });
    assert.ok(heard.includes("POST /login good-key"), heard.join(" | "));
    const kept = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
    assert.ok(!kept.includes("good-key") && !kept.includes('"pw"'), kept);
    assert.ok(!readFileSync(join(home, "settings.json"), "utf8").includes("good-key"));
    await page.getByRole("button", { name: "Remove" }).click();
    await form.waitFor();
    assert.equal(await key.inputValue(), "");
    await page.reload();
    await started(page);
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "Subtitles & lyrics" }).click();
    await form.waitFor();
    await ctx.close();
  });

  it("tags a song from the loopback catalogues and writes the tags into the file", async () => {
    const dir = mkdtempSync(join(tmpdir(), "zorv-tags-"));
    try {
      ff("-f", "lavfi", "-i", "sine=duration=1", "-metadata", "title=Tune", "-metadata", "artist=Band",
        "-c:a", "libmp3lame", join(dir, "tune.mp3"));
      const { page, ctx } = await backEnd((d) => localStorage.setItem("zorv.tools.folder", d), dir);
      await page.keyboard.press("Control+4");
      await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Tags & covers" }).click();
      const tags = page.getByRole("region", { name: "Tags & covers" });
      const look = tags.getByRole("button", { name: "Look them up" });
      await look.click({ timeout: patient });  // enabled once the folder is read
      const write = tags.getByRole("button", { name: "Write tags to 1 file" });
      await write.waitFor({ timeout: patient });
      await write.click();
      const probe = () =>
        JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format_tags", "-of", "json", join(dir, "tune.mp3")], { encoding: "utf8" }))
          .format.tags ?? {};
      // The back end logs each file it wrote, or why it couldn't.
      const done = await logLine("a file's tags", join(dir, "tune.mp3"));
      assert.match(done, /msg="wrote a file's tags"/);
      const written = probe();
      assert.equal(written.album, "Record", JSON.stringify(written));
      assert.equal(written.title, "Tune");
      assert.equal(written.artist, "Band");
      assert.equal(await tags.getByRole("alert").count(), 0);
      await ctx.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("gives the ticked files subtitles in the fallback language, and tells each file's outcome and the downloads left", async () => {
    const dir = mkdtempSync(join(tmpdir(), "zorv-fill-"));
    try {
      for (const name of ["Show.S01E02.mkv", "other.mkv"]) {
        ff("-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v", "mpeg4", join(dir, name));
      }
      ff("-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", join(dir, "song.mp3"));
      const { page, ctx } = await backEnd((d) => localStorage.setItem("zorv.tools.folder", d), dir);
      await page.keyboard.press("Control+4");
      await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Subtitles & lyrics" }).click();
      const tool = page.getByRole("region", { name: "Subtitles & lyrics" });
      const form = tool.getByRole("form", { name: "OpenSubtitles" });
      await form.getByRole("textbox", { name: "API key" }).fill("good-key");
      await form.getByRole("button", { name: "Save" }).click();
      await tool.getByText("Key added · Without an account").waitFor({ timeout: patient });
      // Everything lacks subtitles or lyrics, so everything is ticked; the user unticks one.
      const files = tool.getByRole("list", { name: "Files" });
      await files.getByRole("checkbox", { name: "other.mkv" }).uncheck({ timeout: patient });
      for (const name of ["Show.S01E02.mkv", "song.mp3"]) assert.equal(await files.getByRole("checkbox", { name }).isChecked(), true, name);
      // Without subtitles the languages can't be chosen.
      const from = tool.getByRole("combobox", { name: "Subtitles from" });
      await from.selectOption("off");
      for (const name of ["Language", "Or else"]) assert.equal(await tool.getByRole("combobox", { name }).isDisabled(), true, name);
      await from.selectOption("opensubtitles");
      await tool.getByRole("combobox", { name: "Or else" }).selectOption("de");
      await tool.getByRole("combobox", { name: "Put subtitles" }).selectOption("srt");
      await tool.getByRole("combobox", { name: "Lyrics" }).selectOption("off");
      const before = heard.length;
      await tool.getByRole("button", { name: "Start" }).click();
      const outcome = (name) => files.locator("li", { has: page.getByRole("checkbox", { name }) }).locator(".outcome");
      await outcome("Show.S01E02.mkv").getByText("German subtitles beside it").waitFor({ timeout: patient });
      await outcome("song.mp3").getByText("No lyrics were asked for").waitFor({ timeout: patient });
      await tool.getByRole("status").getByText("17 OpenSubtitles downloads left").waitFor();
      assert.equal(await outcome("other.mkv").count(), 0);
      const asked = heard.slice(before).filter((h) => h.startsWith("GET /subtitles"));
      assert.deepEqual(asked.map((h) => new URL(h.split(" ")[1], "http://x").searchParams.get("languages")), ["en", "de"]);
      assert.ok(asked.every((h) => h.includes("show")), asked.join(" | "));
      assert.ok(existsSync(join(dir, "Show.S01E02.de.srt")), readdirSync(dir).join(", "));
      await tool.getByRole("button", { name: "Remove" }).click();
      await form.waitFor({ timeout: patient });
      await ctx.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("searches a song's tags by hand, completes the pick and writes it", async () => {
    const dir = mkdtempSync(join(tmpdir(), "zorv-tags-"));
    try {
      ff("-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", join(dir, "mystery.mp3"));
      const { page, ctx } = await backEnd((d) => localStorage.setItem("zorv.tools.folder", d), dir);
      await page.keyboard.press("Control+4");
      await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Tags & covers" }).click();
      const tags = page.getByRole("region", { name: "Tags & covers" });
      await tags.getByRole("button", { name: "Look them up" }).click({ timeout: patient });
      const row = tags.locator("li[data-path$='mystery.mp3']");
      await row.getByRole("button", { name: "Search…" }).click({ timeout: patient });
      const search = row.getByRole("form", { name: "Search for mystery.mp3" });
      await search.getByRole("textbox", { name: "What to search for" }).fill("Band Tune");
      await search.getByRole("button", { name: "Search" }).click();
      await row.getByRole("button", { name: /^Band – Tune .*· Deezer$/ }).click({ timeout: patient });
      await tags.getByRole("button", { name: "Write tags to 1 file" }).click({ timeout: patient });
      const probe = () =>
        JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format_tags", "-of", "json", join(dir, "mystery.mp3")], { encoding: "utf8" }))
          .format.tags ?? {};
      const done = await logLine("a file's tags", join(dir, "mystery.mp3"));
      assert.match(done, /msg="wrote a file's tags"/);
      const written = probe();
      assert.deepEqual([written.title, written.artist, written.album, written.track, (written.date ?? "").slice(0, 4)], ["Tune", "Band", "Record", "3", "2011"], JSON.stringify(written));
      await ctx.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("finds copies inside the folder's folders, names them by folder, counts them all and says when there are none", async () => {
    const dir = mkdtempSync(join(tmpdir(), "zorv-dupes-"));
    try {
      [["a", 440, 3], ["b", 660, 3], ["c", 880, 2], ["d", 550, 4]].forEach(([n, hz, s]) =>
        ff("-f", "lavfi", "-i", `sine=frequency=${hz}:duration=${s}`, "-c:a", "libmp3lame", join(dir, `${n}.mp3`)));
      mkdirSync(join(dir, "sub"));
      copyFileSync(join(dir, "a.mp3"), join(dir, "sub", "a.mp3"));
      const { page, ctx } = await backEnd((d) => localStorage.setItem("zorv.tools.folder", d), dir);
      await page.keyboard.press("Control+4");
      await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Find duplicates" }).click();
      const dupes = page.getByRole("region", { name: "Find duplicates" });
      // Asked for the folders inside at once, likely while the folder itself is still being read.
      await page.getByRole("group", { name: "Which files" }).getByRole("button", { name: "And inside" }).click();
      await dupes.getByText("5 files", { exact: true }).waitFor({ timeout: patient });
      await dupes.getByRole("button", { name: "Same name" }).click();
      await dupes.getByRole("button", { name: "Find duplicates" }).click();
      const copies = dupes.getByRole("list", { name: "Copies" });
      await copies.getByText("sub/a.mp3").waitFor({ timeout: patient });
      // The two copies by their folders, one of them kept.
      const listed = (await copies.locator("li[data-path]").allTextContents()).sort();
      assert.deepEqual(listed.map((l) => l.replace(" (kept)", "")), ["a.mp3", "sub/a.mp3"]);
      assert.equal(listed.filter((l) => l.endsWith(" (kept)")).length, 1, listed.join(" | "));

      await page.getByRole("group", { name: "Which files" }).getByRole("button", { name: "This folder" }).click();
      await dupes.getByText("4 files", { exact: true }).waitFor({ timeout: patient });
      await dupes.getByRole("button", { name: "Same file" }).click();
      await dupes.getByRole("button", { name: "Find duplicates" }).click();
      await dupes.getByRole("status").getByText("No copies among these 4 files").waitFor({ timeout: patient });
      await ctx.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("follows a loopback podcast found from the search field, checks it for a new episode and unsubscribes", async () => {
    const { page, ctx } = await backEnd();
    const feed = `http://127.0.0.1:${podcast.address().port}/talk.rss`;
    await page.keyboard.press("Control+2");
    const search = page.getByRole("searchbox", { name: "Search" });
    await search.fill(feed);
    await search.press("Enter");
    const sheet = page.getByRole("dialog", { name: "Playlist" });
    await sheet.getByText("Episode 2").waitFor({ timeout: patient });
    await sheet.getByRole("checkbox", { name: "Follow the list for new entries" }).check();
    await sheet.getByRole("button", { name: "Download 2 and subscribe" }).click();
    await sheet.waitFor({ state: "detached", timeout: patient });
    const row = page.locator("li.sub", { hasText: "Talk" });
    await row.waitFor({ timeout: patient });
    const downloads = join(home, "downloads", "Talk");  // the list's folder in the back end's
    await names(downloads, (n) => n.filter((x) => x.endsWith(".mp3")).length === 2);

    episodes = 3;
    await row.getByRole("button", { name: "Check now" }).click({ timeout: patient });
    await toasted(page, "Looking for what's new in Talk");
    await names(downloads, (n) => n.filter((x) => x.endsWith(".mp3")).length === 3);
    await page.waitForFunction(() => window.zorvState.downloads.value.some((d) => JSON.stringify(d).includes("Episode 3")), null, { timeout: patient });

    await row.getByRole("button", { name: "More for Talk" }).click();
    await page.getByRole("menuitem", { name: "Unsubscribe" }).click();
    await toasted(page, "Unsubscribed from Talk; what it downloaded stays");
    await page.getByText("Paste a playlist link to subscribe to it").waitFor({ timeout: patient });
    const kept = JSON.parse(readFileSync(join(home, "subscriptions.json"), "utf8"));
    assert.ok(!JSON.stringify(kept).includes("talk.rss"), JSON.stringify(kept));
    assert.equal(readdirSync(downloads).filter((x) => x.endsWith(".mp3")).length, 3);
    await ctx.close();
  });

  it("checks the loopback signed feed with Check now, then counts its wait down", async () => {
    const { page, ctx } = await backEnd();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "Updates" }).click();
    await page.getByText("Not checked yet").waitFor();
    await page.getByRole("button", { name: "Check now" }).click();
    await page.getByRole("status").getByText("Zorv 0.13.0 is out").waitFor({ timeout: patient });
    await page.getByRole("button", { name: "Get it" }).waitFor();
    await page.getByText("Last checked just now").waitFor();
    // The wait: five minutes less what the answer took, counted down each second.
    const wait = page.getByRole("button", { name: /^Checked, \d+:\d\d$/ });
    await wait.waitFor();
    assert.equal(await wait.isDisabled(), true);
    const seconds = (text) => {
      const [m, s] = text.slice("Checked, ".length).split(":").map(Number);
      return m * 60 + s;
    };
    const first = seconds(await wait.textContent());
    assert.ok(first > 200 && first <= 300, String(first));  // never more than the five minutes
    await page.waitForFunction((f) => {
      const b = [...document.querySelectorAll("button")].find((x) => x.textContent?.startsWith("Checked, "));
      if (!b) return false;
      const [m, s] = b.textContent.slice(9).split(":").map(Number);
      return m * 60 + s < f;
    }, first, { timeout: patient });
    assert.equal(await wait.isDisabled(), true);
    await ctx.close();
  });
});
