import assert from "node:assert/strict";
import { afterEach, beforeEach, mock, test } from "node:test";
import { Connection, HELPER_STOPPED, NO_ANSWER, NOT_RUNNING, NOT_SET_UP, friendly } from "../src/connection";
import { FakeNative } from "./fake";

beforeEach(() => mock.timers.enable({ apis: ["setTimeout", "Date"] }));
afterEach(() => mock.timers.reset());

function setup(build = "0123456789ab") {
  const native = new FakeNative();
  const frames: any[] = [];
  const opened: any[] = [];
  const conn = new Connection({
    connectNative: native.connect,
    lastError: (p: any) => p.error,
    build,
    onFrame: (f) => frames.push(f),
    onOpen: (r) => opened.push(r),
  });
  return { native, conn, frames, opened };
}

const flush = () => new Promise<void>((r) => setImmediate(r));

test("requests carry increasing rids and settle by their own reply", async () => {
  const { native, conn } = setup();
  const a = conn.send({ type: "ping" });
  const b = conn.send({ type: "look", url: "http://127.0.0.1/x" });
  const port = native.port;
  assert.deepEqual(port.sent.map((m) => [m.type, m.rid]), [["subscribe", 1], ["ping", 2], ["look", 3]]);
  assert.equal(port.sent[0].build, "0123456789ab");
  port.reply({ type: "reply", rid: 3, ok: false, error: "need an http or https address" });
  port.reply({ type: "reply", rid: 2, ok: true, version: 1 });
  assert.equal((await a).version, 1);
  await assert.rejects(b, { message: "need an http or https address" });
  const c = conn.send({ type: "pause", id: "x" });
  port.reply({ type: "reply", rid: 4, ok: false });
  await assert.rejects(c, { message: "failed" });
});

test("a self-updating extension subscribes without a build, and the subscribe reply is heard", async () => {
  const { native, conn, opened } = setup("");
  conn.attach();
  const port = native.port;
  assert.deepEqual(port.sent[0], { type: "attach" });
  assert.deepEqual(port.sent[1], { type: "subscribe", rid: 1 });
  port.reply({ type: "reply", rid: 1, ok: true, downloads: [], extension_build: "abc" });
  await flush();
  assert.equal(opened[0].extension_build, "abc");
});

test("time limits by request type", async () => {
  const cases: [string, number][] = [["probe", 120], ["playlist", 120], ["links", 60], ["sniff", 30], ["add", 20]];
  for (const [type, seconds] of cases) {
    const { conn } = setup();
    let outcome = "";
    conn.send({ type }).then(() => (outcome = "ok"), (e) => (outcome = e.message));
    mock.timers.tick(seconds * 1000 - 1);
    await flush();
    assert.equal(outcome, "", type);
    mock.timers.tick(1);
    await flush();
    assert.equal(outcome, NO_ANSWER, type);
  }
});

test("a lost port fails the waiting requests with a friendly text", async () => {
  const cases: [string, string, string][] = [
    ["Specified native messaging host not found.", "", NOT_SET_UP],
    ["Native host has exited.", "", HELPER_STOPPED],
    ["Error when communicating with the native messaging host.", "", HELPER_STOPPED],
    ["Native host has exited.", "Zorv isn't running", "Zorv isn't running"],
    ["", "", NOT_RUNNING],
  ];
  for (const [browserSays, hostSays, want] of cases) {
    const { native, conn } = setup();
    const p = conn.send({ type: "ping" });
    if (hostSays) native.port.reply({ type: "error", error: hostSays });
    native.port.drop(browserSays);
    await assert.rejects(p, { message: want }, `${browserSays} / ${hostSays}`);
  }
  assert.equal(friendly("Access to the specified native messaging host is forbidden."), NOT_SET_UP);
});

test("a refused port fails the request at once", async () => {
  const { native, conn } = setup();
  native.refuse = "Specified native messaging host not found.";
  await assert.rejects(conn.send({ type: "ping" }), { message: NOT_SET_UP });
});

test("a reached port that is lost is tried again after 2, 6, 20 and 60 seconds, then not", async () => {
  const { native, conn } = setup();
  conn.attach();
  native.port.reply({ type: "ready" });
  native.port.drop("Native host has exited.");
  const waits = [2, 6, 20, 60];
  for (const w of waits) {
    const before = native.ports.length;
    mock.timers.tick(w * 1000 - 1);
    assert.equal(native.ports.length, before, `not before ${w}s`);
    mock.timers.tick(1);
    assert.equal(native.ports.length, before + 1, `after ${w}s`);
    assert.deepEqual(native.port.sent[0], { type: "attach" });
    native.port.reply({ type: "error", error: "Zorv isn't running" });
    native.port.drop("Native host has exited.");
  }
  mock.timers.tick(10 * 60 * 1000);
  assert.equal(native.ports.length, 5);
  // The next request connects again; once it reaches the program the series starts over.
  void conn.send({ type: "ping" }).catch(() => {});
  assert.equal(native.ports.length, 6);
  native.port.reply({ type: "ready" });
  native.port.drop("Native host has exited.");
  mock.timers.tick(2000);
  assert.equal(native.ports.length, 7);
});

test("an attach that never reached the program is not repeated", () => {
  const { native, conn } = setup();
  conn.attach();
  native.port.reply({ type: "error", error: "Zorv isn't running" });
  native.port.drop("Native host has exited.");
  mock.timers.tick(120000);
  assert.equal(native.ports.length, 1);
});

test("frames without rid go to the listeners", () => {
  const { native, conn, frames } = setup();
  conn.attach();
  native.port.reply({ type: "update", download: { id: "a" } });
  native.port.reply({ type: "reply", rid: 99, ok: true });
  assert.deepEqual(frames.map((f) => f.type), ["update"]);
});
