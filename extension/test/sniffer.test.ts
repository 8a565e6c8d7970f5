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

import { captionLanguages, clipSize, fileRows, firstClip, haveMark, moment, soundRows } from "../src/offers";

test("sound rows, one per container and format, and the page's other files", () => {
  const o = {
    probe: { supported: true, url: "http://127.0.0.1/w", title: "T", choices: [
      { label: "Audio", format: "ba", audio: "m4a", audioOnly: true, size: 3e6 },
      { label: "Audio", format: "ba", audio: "mp3", audioOnly: true },
      { label: "Audio", format: "ba2", audio: "mp3", audioOnly: true },
      { label: "720p", format: "f", height: 720 },
    ] },
    streams: [
      { key: "k", url: "http://127.0.0.1/media/talk.mp3", media: "audio" as const, kind: "http" as const, mime: "audio/mpeg", size: 9, time: 0 },
      { key: "s", url: "http://127.0.0.1/s.m3u8", media: "hls" as const, kind: "ytdlp" as const, mime: "", size: 0, time: 0 },
    ],
  };
  assert.deepEqual(soundRows(o, "").map((r) => `${r.label}:${r.item.audio}`), ["M4A:m4a", "MP3:mp3"]);
  const files = fileRows(o);
  assert.deepEqual(files.map((r) => [r.label, r.item.kind]), [["talk.mp3", "http"]]);
});

test("caption languages: one per primary language from its best source, English first", () => {
  const langs = captionLanguages([
    { code: "de", name: "Deutsch", auto: true },
    { code: "de-DE", url: "http://127.0.0.1/de.vtt" },
    { code: "en-US", auto: true },
    { code: "fr", showing: true },
    { code: "x-weird" },
    { code: "en", name: "subs.en.srt", url: "http://127.0.0.1/en.srt" },
  ]);
  assert.deepEqual(langs.map((l) => l.code), ["en", "fr", "de"]);
  assert.equal(langs[0].url, "http://127.0.0.1/en.srt");
  assert.equal(langs[2].url, "http://127.0.0.1/de.vtt");
  assert.equal(langs[2].auto, false);
});

test("have marks, clips and moments", () => {
  assert.equal(haveMark(null), "");
  assert.equal(haveMark({ status: "done" }), "You have this");
  assert.equal(haveMark({ status: "error" }), "Failed in Zorv");
  assert.equal(haveMark({ status: "paused" }), "In Zorv");
  assert.equal(haveMark({ status: "downloading" }), "Downloading");
  assert.deepEqual(firstClip(10, 100), { from: 10, to: 40 });
  assert.deepEqual(firstClip(90, 100), { from: 70, to: 100 });
  assert.deepEqual(firstClip(5, 20), { from: 0, to: 20 });
  assert.equal(clipSize(1000, 100, 10, 40), 300);
  assert.equal(clipSize(0, 100, 10, 40), 0);
  assert.equal(moment(65.34), "1:05.3");
  assert.equal(moment(0), "0:00.0");
});
