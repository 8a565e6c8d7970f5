// The window's page at scale, in headless Chromium on the scripted mock (the test page, minified as
// the program's), driven as the page tests drive it:
//
//   ToolsRead10000     a Tools read of 10,000 files: from "folder:done" to the count painted
//   FillEvents10000    10,000 "fill:file" events at 200 a second on the Subtitles tool over those
//                      files: frame times and script time per event
//   SubscriptionCount  500 subscriptions over 10,000 downloads: the recount of their new entries
//                      (the sidebar badge's sum), and a minute's tick to the badge painted
//   BundleSizes        the sizes of the program's page files (app.js raw and gzipped, app.css, dist)
//   Downloads10000     10,000 downloads in five queues: "downloads:reset" to the rows painted, and
//                      each keystroke of a search over them to its frame painted
//   DownloadsLive10000 the same list scrolled to its middle while 8 running downloads change 4 times
//                      a second each for 60 s: frame times, script per event, the JS heap
//
//   node bench/page_bench.mjs [name...]      (scripts/bench page [name...])
//
// Builds the page into a temporary folder with frontend/build.mjs first. Prints one row per round
// with the machine's 1-minute load beside it.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { gzipSync } from "node:zlib";
import { serveFolder } from "../tests/frontend/serve.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const npm = createRequire(join(root, "frontend", "package.json"));
const { chromium } = npm("playwright-core");
const esbuild = npm("esbuild");

const load = () => readFileSync("/proc/loadavg", "utf8").split(" ")[0];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const ms = (x) => `${x.toFixed(1)} ms`;

const out = mkdtempSync(join(tmpdir(), "zorv-page-bench-"));
execFileSync(process.execPath, [join(root, "frontend", "build.mjs"), "--out", out, "--test", join(out, "dist-test")], { stdio: "inherit" });
const dist = join(out, "dist-test");
const { server, base } = await serveFolder(dist);
const browser = await chromium.launch({ executablePath: process.env.ZORV_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu", "--enable-precise-memory-info"] });

const ok = (value) => ({ value });

// 10,000 read files under /music: songs and videos, some with lyrics or subtitles.
function files(n, dir = "/music") {
  return Array.from({ length: n }, (_, i) => ({
    path: `${dir}/${i % 50}/file ${i}.${i % 3 ? "mp3" : "mkv"}`, name: `file ${i}`, kind: i % 3 ? "song" : "video",
    size: 3_000_000 + i, hasLyrics: i % 7 === 0, languages: i % 5 === 0 ? ["en"] : [],
  }));
}

// The page on the mock with the first loads answered, more answers added.
async function open(answers = {}, init) {
  const ctx = await browser.newContext({ viewport: { width: 1000, height: 660 } });
  const page = await ctx.newPage();
  await page.addInitScript(pageHelpers);
  if (init) await page.addInitScript(init);
  await page.addInitScript((s) => (window.zorvScript = s), {
    answers: {
      "DownloadsService.List": ok([]), "SettingsService.Get": ok({}), "SettingsService.Home": ok("/home/u"),
      "SetupService.Status": ok({ connected: true, connectedBefore: true }), "QueuesService.List": ok([{ id: "main", name: "Main" }]),
      "QueuesService.Countdown": ok(null), "ToolsService.LastLook": ok(null), "ToolsService.Look": ok(null),
      "ToolsService.Read": ok(null), "ToolsService.OpenSubtitles": ok({}), ...answers,
    },
  });
  await page.goto(base);
  await page.waitForFunction(() => window.zorvState?.ready.value === true);
  return { page, ctx };
}

// The Subtitles tool on /music with its 10,000 files read.
async function subtitlesTool() {
  const opened = await open({}, () => localStorage.setItem("zorv.tools.folder", "/music"));
  const { page } = opened;
  await page.keyboard.press("Control+4");
  await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Subtitles & lyrics" }).click();
  await page.evaluate((list) => window.zorvMock.emit("folder:done", { dir: "/music", files: list }), files(10_000));
  await page.getByText("10000 files").waitFor();
  return opened;
}

// 10,000 downloads in five queues, one in three done, 8 running in the middle of the list.
const queues = ["main", "q1", "q2", "q3", "q4"].map((id, i) => ({ id, name: i ? `Queue ${i}` : "Main", running: true }));
const runningIds = Array.from({ length: 8 }, (_, i) => `d${4996 + i}`);
function downloads(n = 10_000, now = Date.now()) {
  const words = ["song", "clip", "talk", "film", "show"];
  return Array.from({ length: n }, (_, i) => {
    const status = runningIds.includes(`d${i}`) ? "downloading" : i % 3 === 0 ? "done" : "queued";
    return {
      id: `d${i}`, name: `${words[i % 5]} ${i}.mp4`, url: `https://media.test/v/${i}`, status, queue: queues[i % 5].id,
      position: i, size: 50_000_000 + i, done: status === "done" ? 50_000_000 + i : 0, speed: 0,
      created: now - (n - i) * 60_000, finished: status === "done" ? now - (n - i) * 30_000 : 0,
    };
  });
}

// Helpers put in every page: a recorder of every frame's time, what identifies the list painted now
// (its label with the count, or the empty view's text), and the time from t0 to the frame that
// paints a list other than before.
function pageHelpers() {
  window.benchRecordFrames = () => {
    const frames = [];
    let last = performance.now();
    let running = true;
    const frame = (now) => {
      frames.push(now - last);
      last = now;
      if (running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    return { frames, stop: () => (running = false) };
  };
  window.benchLook = () => document.querySelector('[role="list"]')?.getAttribute("aria-label") ?? document.querySelector(".empty")?.textContent ?? "";
  window.benchPainted = (t0, before) => new Promise((resolve) => {
    const poll = () => {
      if (window.benchLook() !== before) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
      else requestAnimationFrame(poll);
    };
    poll();
  });
}

const benches = {
  async ToolsRead10000() {
    console.log("\nToolsRead10000: \"folder:done\" with 10,000 files to the count painted (goal: 300 ms)");
    console.log("| round | shown | load |\n|---|---|---|");
    const { page, ctx } = await subtitlesTool();
    const times = [];
    for (let round = 0; round < 7; round++) {
      const n = round % 2 ? 10_000 : 9_999;
      // The payload is made before the clock starts; the mock hands it over as a copy, as the
      // bridge hands over a parsed message.
      await page.evaluate((list) => (window.benchFiles = list), files(n));
      const took = await page.evaluate((want) => new Promise((resolve) => {
        const t0 = performance.now();
        window.zorvMock.emit("folder:done", { dir: "/music", files: window.benchFiles });
        const look = () => {
          if (document.body.textContent.includes(want)) {
            // The frame after the text is in the page is the one that paints it.
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
          } else requestAnimationFrame(look);
        };
        look();
      }), `${n} files`);
      times.push(took);
      console.log(`| ${round + 1} | ${ms(took)} | ${load()} |`);
    }
    console.log(`median ${ms(median(times))}, worst ${ms(Math.max(...times))}`);
    await ctx.close();
  },

  async FillEvents10000() {
    console.log("\nFillEvents10000: 10,000 \"fill:file\" at 200 a second on the Subtitles tool over 10,000 files (goal: p95 frame 16.7 ms)");
    const { page, ctx } = await subtitlesTool();
    const r = await page.evaluate(() => new Promise((resolve) => {
      const total = 10_000;
      const { frames, stop } = window.benchRecordFrames();
      let sent = 0;
      let script = 0;
      const start = performance.now();
      const tick = () => {
        const due = Math.min(total, Math.floor(((performance.now() - start) * 200) / 1000));
        const t0 = performance.now();
        for (; sent < due; sent++) window.zorvMock.emit("fill:file", { path: `/music/0/file ${sent}.mp3`, done: sent + 1, total, found: sent % 2 === 0 });
        script += performance.now() - t0;
        if (sent < total) setTimeout(tick, 5);
        else setTimeout(() => {
          stop();
          resolve({ frames, script, seconds: (performance.now() - start) / 1000 });
        }, 500);
      };
      tick();
    }));
    const f = r.frames.slice(1);
    // Frames come at the display's 60 a second, so a frame that missed one shows as about 33 ms.
    const missed = f.filter((x) => x > 20).length;
    console.log("| frames | median | p95 | p99 | worst | missed a refresh | over 50 ms | script per event | seconds | load |\n|---|---|---|---|---|---|---|---|---|---|");
    console.log(`| ${f.length} | ${ms(median(f))} | ${ms(pct(f, 0.95))} | ${ms(pct(f, 0.99))} | ${ms(Math.max(...f))} | ${(100 * missed / f.length).toFixed(1)} % | ${f.filter((x) => x > 50).length} | ${(r.script / 10_000).toFixed(3)} ms | ${r.seconds.toFixed(1)} | ${load()} |`);
    console.log("(script per event: the events' handlers only; the renders they cause run in the frames)");
    await ctx.close();
  },

  async SubscriptionCount() {
    console.log("\nSubscriptionCount: 500 subscriptions over 10,000 downloads, their new entries summed (goal: 20 ms)");
    const now = Date.now();
    const subs = Array.from({ length: 500 }, (_, i) => ({ id: `s${i}`, title: `Sub ${i}`, last: 5 + (i % 20), checked: now - (i % 30) * 60_000, everyHours: 24 }));
    const downloads = Array.from({ length: 10_000 }, (_, i) => ({
      id: `d${i}`, name: `file ${i}.mp4`, status: "done", queue: "main", subscription: `s${i % 500}`, created: now - (i % 90) * 60_000,
    }));
    // The recount the badge makes, bundled from the page's source.
    const built = await esbuild.build({ entryPoints: [join(root, "frontend", "src", "pagerules.ts")], bundle: true, write: false, format: "esm" });
    const file = join(out, "pagerules.mjs");
    writeFileSync(file, built.outputFiles[0].text);
    const { newEntryCounts } = await import(pathToFileURL(file).href);
    console.log("| round | recount (node) | its CPU | sum | load |\n|---|---|---|---|---|");
    const counts = [];
    const cpus = [];
    for (let round = 0; round < 7; round++) {
      const c0 = process.cpuUsage();
      const t0 = performance.now();
      let sum = 0;
      for (const n of newEntryCounts(subs, downloads, now + round).values()) sum += n;
      const took = performance.now() - t0;
      const c = process.cpuUsage(c0);
      const cpu = (c.user + c.system) / 1000;
      counts.push(took);
      cpus.push(cpu);
      console.log(`| ${round + 1} | ${ms(took)} | ${ms(cpu)} | ${sum} | ${load()} |`);
    }
    console.log(`median ${ms(median(counts))}, CPU ${ms(median(cpus))}`);

    // In the page: a minute's tick recounts the badge; the time to its next frame.
    const { page, ctx } = await open({ "DownloadsService.List": ok(downloads), "SubscriptionsService.List": ok(subs) });
    await page.evaluate((s) => window.zorvMock.emit("subscriptions:changed", s), subs);
    await page.waitForFunction(() => window.zorvState.downloads.value.length === 10_000);
    console.log("| round | minute tick to the next frame (page) | load |\n|---|---|---|");
    const ticks = [];
    for (let round = 0; round < 7; round++) {
      const took = await page.evaluate(() => new Promise((resolve) => {
        const t0 = performance.now();
        window.zorvState.minute.value = Date.now();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
      }));
      ticks.push(took);
      console.log(`| ${round + 1} | ${ms(took)} | ${load()} |`);
    }
    console.log(`median ${ms(median(ticks))} (a frame's wait included)`);
    await ctx.close();
  },

  async BundleSizes() {
    console.log("\nBundleSizes: the program's page files (goals: app.js 250 KB, 80 KB gzipped; app.css 40 KB; dist 700 KB)");
    const dir = join(out, "dist");
    const walk = (d) => readdirSync(d, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(join(d, e.name)) : [join(d, e.name)]));
    const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
    const js = readFileSync(join(dir, "assets", "app.js"));
    const css = readFileSync(join(dir, "assets", "app.css"));
    const all = walk(dir).reduce((sum, f) => sum + statSync(f).size, 0);
    console.log("| app.js | app.js gzipped (-9) | app.css | app.css gzipped | all of dist | files |\n|---|---|---|---|---|---|");
    console.log(`| ${kb(js.length)} | ${kb(gzipSync(js, { level: 9 }).length)} | ${kb(css.length)} | ${kb(gzipSync(css, { level: 9 }).length)} | ${kb(all)} | ${walk(dir).length} |`);
  },

  async Downloads10000() {
    console.log("\nDownloads10000: \"downloads:reset\" with 10,000 downloads to the rows painted (goal: 300 ms), each on a fresh page");
    console.log("| round | first render | load |\n|---|---|---|");
    const list = downloads();
    const answers = { "QueuesService.List": ok(queues) };
    const firsts = [];
    for (let round = 0; round < 5; round++) {
      const { page, ctx } = await open(answers);
      await page.evaluate((l) => (window.benchList = l), list);
      const took = await page.evaluate(() => {
        const t0 = performance.now();
        const before = window.benchLook();
        window.zorvMock.emit("downloads:reset", window.benchList);
        return window.benchPainted(t0, before);
      });
      firsts.push(took);
      console.log(`| ${round + 1} | ${ms(took)} | ${load()} |`);
      if (round < 4) await ctx.close();
      else {
        // Keystrokes in the search field: each narrows or widens the list, from the key's event to
        // the frame that paints the new list.
        console.log(`median ${ms(median(firsts))}, worst ${ms(Math.max(...firsts))}`);
        console.log("\nSearch keystrokes over the 10,000 (goal: painted within 50 ms)");
        console.log("| key | field | list | painted | load |\n|---|---|---|---|---|");
        const field = page.getByRole("searchbox");
        await field.focus();
        const keys = [..."7321", "Backspace", "Backspace", "Backspace", "Backspace"];
        const keystrokes = [];
        for (const key of keys) {
          await page.evaluate(() => {
            window.benchKey = null;
            const before = window.benchLook();
            document.addEventListener("keydown", (e) => {
              // The key event's own time stamp: the clock starts when the key arrived.
              window.benchPainted(e.timeStamp, before).then((took) => (window.benchKey = { took, list: window.benchLook() }));
            }, { once: true, capture: true });
          });
          await page.keyboard.press(key);
          const r = await (await page.waitForFunction(() => window.benchKey)).jsonValue();
          keystrokes.push(r.took);
          console.log(`| ${key} | ${await field.inputValue()} | ${r.list} | ${ms(r.took)} | ${load()} |`);
        }
        console.log(`median ${ms(median(keystrokes))}, worst ${ms(Math.max(...keystrokes))}`);
        await ctx.close();
      }
    }
  },

  async DownloadsLive10000() {
    const seconds = Number(process.env.ZORV_BENCH_SECONDS ?? 60);
    console.log(`\nDownloadsLive10000: 10,000 downloads scrolled to the middle, 8 running each changing 4 times a second for ${seconds} s`);
    console.log("(goals: p95 frame 16.7 ms, none over 50 ms, median script per event 0.5 ms, JS heap 60 MB and no growth from 10 s on)");
    const list = downloads();
    const { page, ctx } = await open({ "DownloadsService.List": ok(list), "QueuesService.List": ok(queues) });
    await page.waitForFunction(() => document.querySelector('[role="list"]')?.getAttribute("aria-label")?.startsWith("Downloads: "));
    await page.evaluate(() => new Promise((resolve) => {
      const el = document.querySelector(".scroller");
      el.scrollTop = (el.scrollHeight - el.clientHeight) / 2;
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 500)));
    }));
    const shown = await page.evaluate(() => [...document.querySelectorAll("[data-download]")].map((e) => e.dataset.download));
    console.log(`rows drawn in the middle: ${shown.length} (${shown[0]} … ${shown[shown.length - 1]})`);
    const r = await page.evaluate(([seconds, ids, records]) => new Promise((resolve) => {
      const byId = new Map(records.map((d) => [d.id, { ...d, size: 2_000_000_000 }]));
      const { frames, stop } = window.benchRecordFrames();
      const scripts = [];
      const heap = [];
      const start = performance.now();
      const sampler = setInterval(() => heap.push([(performance.now() - start) / 1000, performance.memory.usedJSHeapSize]), 250);
      let sent = 0;
      const total = seconds * 4 * ids.length;
      const tick = () => {
        const due = Math.min(total, Math.floor(((performance.now() - start) * 4 * ids.length) / 1000));
        for (; sent < due; sent++) {
          const d = byId.get(ids[sent % ids.length]);
          const speed = 1_000_000 + ((sent * 7919) % 3_000_000);
          d.done += speed / 4;
          const next = { ...d, speed, eta: Math.round((d.size - d.done) / speed) };
          byId.set(d.id, next);
          const t0 = performance.now();
          window.zorvMock.emit("downloads:changed", next);
          scripts.push(performance.now() - t0);
        }
        if (sent < total) setTimeout(tick, 5);
        else setTimeout(() => {
          stop();
          clearInterval(sampler);
          resolve({ frames, scripts, heap, seconds: (performance.now() - start) / 1000 });
        }, 500);
      };
      tick();
    }), [seconds, runningIds, list.filter((d) => runningIds.includes(d.id))]);
    const f = r.frames.slice(1);
    const missed = f.filter((x) => x > 20).length;
    const mb = (x) => `${(x / 1048576).toFixed(1)} MB`;
    const floor = (from, to) => Math.min(...r.heap.filter(([t]) => t >= from && t < to).map(([, b]) => b));
    console.log("| frames | median | p95 | p99 | worst | missed a refresh | over 50 ms | events | script per event (median, p95) | seconds | load |\n|---|---|---|---|---|---|---|---|---|---|---|");
    console.log(`| ${f.length} | ${ms(median(f))} | ${ms(pct(f, 0.95))} | ${ms(pct(f, 0.99))} | ${ms(Math.max(...f))} | ${(100 * missed / f.length).toFixed(1)} % | ${f.filter((x) => x > 50).length} | ${r.scripts.length} | ${median(r.scripts).toFixed(3)} ms, ${pct(r.scripts, 0.95).toFixed(3)} ms | ${r.seconds.toFixed(1)} | ${load()} |`);
    console.log("(script per event: the event's handlers only; the renders they cause run in the frames)");
    console.log("| JS heap: peak | least in 5–10 s | least in the last 5 s | growth |\n|---|---|---|---|");
    const early = floor(5, 10);
    const late = floor(seconds - 5, seconds + 1);
    console.log(`| ${mb(Math.max(...r.heap.map(([, b]) => b)))} | ${mb(early)} | ${mb(late)} | ${mb(late - early)} |`);
    await ctx.close();
  },
};

try {
  const wanted = process.argv.slice(2);
  for (const [name, run] of Object.entries(benches)) {
    if (wanted.length === 0 || wanted.includes(name)) await run();
  }
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}
