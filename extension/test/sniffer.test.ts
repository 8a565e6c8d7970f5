import assert from "node:assert/strict";
import { test } from "node:test";
import { Sniffer } from "../src/sniffer";
import { qualityName, standardHeight, videoRows } from "../src/offers";
import type { Entry } from "../src/tabs";

test("a page with 50 manifests gets at most 40 sniffs, never more than 3 at once", async () => {
  let running = 0;
  let most = 0;
  const done: string[] = [];
  const waiting: (() => void)[] = [];
  const sniffer = new Sniffer(async (_tab, url) => {
    running++;
    most = Math.max(most, running);
    await new Promise<void>((r) => waiting.push(r));
    running--;
    done.push(url);
  });
  for (let i = 0; i < 50; i++) sniffer.offer(1, `http://127.0.0.1/m${i}.m3u8`);
  assert.equal(sniffer.offer(1, "http://127.0.0.1/m0.m3u8"), false);
  while (waiting.length > 0) {
    waiting.shift()!();
    await new Promise((r) => setImmediate(r));
  }
  assert.equal(done.length, 40);
  assert.equal(most, 3);
  // A new page counts again; a failing sniff does not stop the others.
  sniffer.reset(1);
  const again = new Sniffer(async (_t, url) => {
    if (url.endsWith("bad")) throw new Error("gone");
    done.push(url);
  });
  again.offer(2, "http://127.0.0.1/bad");
  again.offer(2, "http://127.0.0.1/good");
  await new Promise((r) => setImmediate(r));
  assert.equal(done[done.length - 1], "http://127.0.0.1/good");
});

test("standard heights and quality names", () => {
  const cases: [number, number, string][] = [
    [1080, 1080, "Full HD"], [1078, 1080, "Full HD"], [1036, 1036, "HD"], [2160, 2160, "4K"],
    [1440, 1440, "QHD"], [720, 720, "HD"], [700, 720, "HD"], [480, 480, "SD"], [352, 360, "SD"],
  ];
  for (const [measured, height, name] of cases) {
    assert.equal(standardHeight(measured), height, String(measured));
    assert.equal(qualityName(standardHeight(measured)), name, String(measured));
  }
});

test("card rows: probe choices and streams by height, one a height; short streams beside a long one left out", () => {
  const stream = (key: string, duration: number): Entry => ({
    key, url: `http://127.0.0.1/${key}.m3u8`, media: "hls", kind: "ytdlp", mime: "", size: 0, time: 0,
    info: { type: "media", duration, live: false },
  });
  const rows = videoRows({
    probe: { supported: true, title: "T", url: "http://127.0.0.1/watch", choices: [
      { label: "720p", format: "f720", height: 720, size: 5e6 },
      { label: "1080p", format: "f1080", height: 1080, size: 9e6 },
      { label: "MP3", format: "ba", audioOnly: true },
    ] },
    streams: [stream("main", 1200), stream("advert", 30)],
    streamChoices: { main: [{ label: "1080p", format: "s1080", height: 1080, size: 8e6 }, { label: "480p", format: "s480", height: 480 }] },
  }, "http://127.0.0.1/watch");
  assert.deepEqual(rows.map((r) => `${r.label}:${r.item.format}`), ["1080p:f1080", "720p:f720", "480p:s480"]);
  assert.equal(rows[0].best, true);
  assert.equal(rows[0].name, "Full HD");
  assert.match(rows[0].detail, /~9\.0 MB/);
  // A lone stream takes the playing video's height.
  const lone = videoRows({ probe: null, streams: [stream("only", 100)], playingHeight: 718 }, "http://127.0.0.1/");
  assert.equal(lone[0].label, "720p");
  assert.equal(lone[0].item.url, "http://127.0.0.1/only.m3u8");
});
