import assert from "node:assert/strict";
import { afterEach, beforeEach, mock, test } from "node:test";
import { MAX_CAPTIONS, MAX_FOUND, MAX_SENT, Tabs, type Entry } from "../src/tabs";
import { FakeSession } from "./fake";

beforeEach(() => mock.timers.enable({ apis: ["setTimeout"] }));
afterEach(() => mock.timers.reset());

function entry(i: number, media: Entry["media"] = "video"): Entry {
  return { key: `http://127.0.0.1/${i}`, url: `http://127.0.0.1/${i}?t=1`, media, kind: "http", mime: "", size: 0, time: i };
}

test("findings are written 500 ms after the last change, in one write", () => {
  const session = new FakeSession();
  const tabs = new Tabs(session);
  tabs.remember(7, entry(1));
  mock.timers.tick(400);
  tabs.remember(7, entry(2, "subtitles"));
  tabs.keepSent(7, "http://127.0.0.1/1?t=1", { "User-Agent": "x" });
  mock.timers.tick(499);
  assert.equal(session.writes.length, 0);
  mock.timers.tick(1);
  assert.equal(session.writes.length, 1);
  assert.deepEqual(Object.keys(session.writes[0]).sort(), ["captions:7", "found:7", "sent:7"]);
});

test("lists keep their newest entries within their limits", () => {
  const tabs = new Tabs(new FakeSession());
  for (let i = 0; i < MAX_FOUND + 5; i++) tabs.remember(1, entry(i));
  for (let i = 0; i < MAX_CAPTIONS + 5; i++) tabs.remember(1, entry(1000 + i, "subtitles"));
  for (let i = 0; i < MAX_SENT + 5; i++) tabs.keepSent(1, `http://127.0.0.1/s${i}`, {});
  const t = tabs.get(1);
  assert.equal(t.found.length, MAX_FOUND);
  assert.equal(t.found[0].key, "http://127.0.0.1/5");
  assert.equal(t.captions.length, MAX_CAPTIONS);
  assert.equal(Object.keys(t.sent).length, MAX_SENT);
  assert.ok(!("http://127.0.0.1/s4" in t.sent) && "http://127.0.0.1/s5" in t.sent);
  // The same address again refreshes its entry instead of adding one.
  tabs.remember(1, { ...entry(20), size: 99 });
  assert.equal(tabs.get(1).found.length, MAX_FOUND);
  assert.equal(tabs.get(1).found.find((e) => e.key === "http://127.0.0.1/20")?.size, 99);
});

test("a new page forgets the tab's findings, and a restarted script reads back what was kept", async () => {
  const session = new FakeSession();
  const tabs = new Tabs(session);
  tabs.remember(3, entry(1));
  tabs.setExtra(3, "spotify", { authorization: "Bearer x" });
  tabs.setExtra(3, "tmdb", "http://127.0.0.1/tmdb");
  mock.timers.tick(500);
  const again = new Tabs(session);
  await again.load();
  assert.equal(again.get(3).found.length, 1);
  assert.equal(again.get(3).tmdb, "http://127.0.0.1/tmdb");

  again.reset(3, true);
  assert.equal(again.get(3).found.length, 0);
  assert.equal(again.get(3).tmdb, undefined);
  assert.deepEqual(again.get(3).spotify, { authorization: "Bearer x" });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(Object.keys(session.data), ["spotify:3"]);
  again.reset(3, false);
  assert.equal(again.get(3).spotify, undefined);
});
