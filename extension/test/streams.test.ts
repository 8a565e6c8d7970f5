import assert from "node:assert/strict";
import { test } from "node:test";
import { StreamChooser, bestStream } from "../src/streams";
import type { Entry } from "../src/tabs";

const MiB = 1024 * 1024;
function e(key: string, media: Entry["media"], info?: Entry["info"], size = 0): Entry {
  return { key, url: `http://127.0.0.1/${key}`, media, kind: media === "hls" || media === "dash" ? "ytdlp" : "http", mime: "", size, time: 0, info };
}

test("a resolve takes a master or DASH manifest at once, else the longest stream, else a big video file", () => {
  const media = (k: string, duration: number, live = false) => e(k, "hls", { type: "media", duration, live });
  const cases: [string, Entry[], string | null, boolean][] = [
    ["master at once", [media("m1", 60), e("master", "hls", { type: "master", duration: 0, live: false })], "master", false],
    ["dash at once", [e("d", "dash", { type: "dash", duration: 10, live: false })], "d", false],
    ["longest media playlist waits", [media("short", 30), media("long", 600)], "long", true],
    ["live and sound are no choice", [media("live", 900, true), e("snd", "hls", { type: "audio", duration: 900, live: false })], null, false],
    ["captions are no choice", [e("cc", "hls", { type: "subtitles", duration: 900, live: false })], null, false],
    ["video file of 20 MiB", [e("small", "video", undefined, 5 * MiB), e("big", "video", undefined, 20 * MiB)], "big", false],
    ["nothing", [e("a", "audio", undefined, 50 * MiB)], null, false],
  ];
  for (const [name, entries, key, settle] of cases) {
    const best = bestStream(entries);
    assert.equal(best?.entry.key ?? null, key, name);
    if (best) assert.equal(best.settle, settle, name);
  }
});

test("a media playlist is given only after it has been the choice for 2.5 seconds", () => {
  const chooser = new StreamChooser();
  const list = [e("p", "hls", { type: "media", duration: 100, live: false })];
  assert.equal(chooser.pick(list, 0), null);
  assert.equal(chooser.pick(list, 2499), null);
  // A longer stream that shows up starts the wait over.
  list.push(e("q", "hls", { type: "media", duration: 200, live: false }));
  assert.equal(chooser.pick(list, 2500), null);
  assert.equal(chooser.pick(list, 4999), null);
  assert.equal(chooser.pick(list, 5000)?.key, "q");
  // A master playlist that arrives meanwhile wins at once.
  const fresh = new StreamChooser();
  assert.equal(fresh.pick(list, 0), null);
  list.push(e("m", "hls", { type: "master", duration: 0, live: false }));
  assert.equal(fresh.pick(list, 400)?.key, "m");
});
