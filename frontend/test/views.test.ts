import { describe, expect, it } from "vitest";
import { preselect, showsPicture } from "../src/addbox";
import { pastedChecksum } from "../src/checksum";
import { formFromQueue, parseClock, queueFromForm, sheetProblem, speedBytes, type SheetForm } from "../src/queuesheet";
import { buttons, cancellable, dropIds, dropOrder, fromClipboard, heroes, historyDays, sections, shownNow, shownOrder, statusLine, textClass } from "../src/rows";
import { nameParts } from "../src/saving";
import { sidecars, ticksAfter } from "../src/sheets";
import { useTransport } from "../src/bridge";
import { Mock } from "../src/mock";
import { createState, follow, type Download } from "../src/state";

(globalThis as { window?: unknown }).window = { localStorage: { getItem: () => null, setItem: () => {}, removeItem: () => {} } };

const d = (id: string, status: string, more: Partial<Download> = {}): Download => ({ id, status, ...more });
const ids = (list: Download[]) => list.map((x) => x.id);

describe("heroes and sections", () => {
  it.each([
    ["two running: both", [d("a", "downloading"), d("b", "pausing"), d("c", "paused")], ["a", "b"]],
    ["four running: none", ["a", "b", "c", "e"].map((x) => d(x, "downloading")), []],
    ["nothing running: the first paused", [d("q", "queued"), d("p1", "paused"), d("p2", "paused")], ["p1"]],
    ["nothing running or paused: none", [d("q", "queued")], []],
  ])("%s", (_, list, want) => {
    expect(ids(heroes(list))).toEqual(want);
  });

  const now = new Date(2026, 11, 15, 12, 0).getTime();
  const morning = new Date(2026, 11, 15, 8, 0).getTime();
  const lastWeek = new Date(2026, 11, 8, 8, 0).getTime();
  const queues = [{ id: "main", name: "Main" }, { id: "night", name: "Night" }];
  const list = [
    d("late", "queued", { queue: "main", position: 2 }),
    d("run", "downloading", { queue: "main", position: 3 }),
    d("first", "queued", { queue: "main", position: 1 }),
    d("held", "paused", { queue: "main", position: 0 }),
    d("n", "queued", { queue: "night" }),
    d("odd", "queued", { queue: "gone" }),
    d("wait", "pending"), d("there", "there"), d("fail", "error"),
    d("today", "done", { finished: morning }), d("added", "done", { finished: 0, created: morning }), d("old", "done", { finished: lastWeek }),
  ];

  it("orders sections, titles Main as Up next, sorts rows in a queue and keeps Earlier to one queue", () => {
    const all = sections(list, queues, "all", now);
    expect(all.map((s) => [s.title, ids(s.rows)])).toEqual([
      ["Needs you", ["wait", "there", "fail"]],
      ["Up next", ["run", "first", "late", "held"]],
      ["Night", ["n"]],
      ["gone", ["odd"]],
      ["Done today", ["today", "added"]],
    ]);
    expect(sections(list, queues, "queue:main", now).map((s) => s.title)).toContain("Earlier");
    expect(sections(list, queues, "all", now, new Set(["run"]))[1]!.rows.map((x) => x.id)).not.toContain("run");
  });

  it("groups History by the local day of finishing, across midnight", () => {
    const justAfter = new Date(2026, 11, 15, 0, 5).getTime();
    const days = historyDays(
      [d("a", "done", { finished: new Date(2026, 11, 15, 0, 1).getTime() }), d("b", "done", { finished: new Date(2026, 11, 14, 23, 59).getTime() }),
        d("c", "done", { finished: new Date(2026, 11, 10, 9, 0).getTime() }), d("x", "queued")],
      justAfter,
    );
    expect(days.map((g) => [g.title, ids(g.rows)])).toEqual([["Today", ["a"]], ["Yesterday", ["b"]], ["Thursday, December 10", ["c"]]]);
  });
});

describe("rows", () => {
  const mib = 1024 * 1024;
  it.each<[string, Download, string, string[], boolean]>([
    ["no match", d("a", "error", { where: true, error: "no match" }), "No match on YouTube Music", ["where"], true],
    ["expired", d("a", "error", { expired: true }), "Its link expired", ["refresh"], true],
    ["failed", d("a", "error", { error: "server said 500" }), "server said 500", ["retry"], true],
    ["pending", d("a", "pending"), "Choose where to save it", ["save"], false],
    ["there", d("a", "there", { there: "x.zip" }), "Already in the folder as x.zip", ["compare", "skip"], false],
    ["queued", d("a", "queued"), "Waiting its turn", ["startNow"], true],
    ["starting", d("a", "downloading", { size: 10 * mib }), "Starting…", ["pause"], true],
    ["downloading", d("a", "downloading", { size: 10 * mib, estimated: true, done: 5 * mib, speed: mib, eta: 5 }), "50% · 5.0 MB of ~10 MB · 1.0 MB/s · 5 s left", ["pause"], true],
    ["in a stage", d("a", "downloading", { stage: "Merging", stageDone: 1, stageOf: 4 }), "Merging 25%", ["pause"], true],
    ["paused", d("a", "paused", { size: 4 * mib, done: mib }), "25% · 1.0 MB of 4.0 MB · Paused", [], true],
    ["pausing", d("a", "pausing"), "Pausing…", [], true],
    ["gone", d("a", "done", { gone: true }), "Gone from disk", ["redownload", "remove"], false],
    ["bad checksum", d("a", "done", { check: { algo: "SHA-256", result: "mismatch" } }), "SHA-256 doesn't match", ["open", "reveal", "remove"], false],
  ])("%s", (_, row, line, set, cancel) => {
    expect(statusLine(row)).toBe(line);
    expect(buttons(row)).toEqual(set);
    expect(cancellable(row)).toBe(cancel);
  });

  it("reads dropped ids only from a JSON array of texts, and orders the queue around the drop point", () => {
    expect(dropIds('["a", 2, "b"]')).toEqual(["a", "b"]);
    expect(dropIds('{"a":1}')).toEqual([]);
    expect(dropIds("a,b")).toEqual([]);
    expect(dropOrder(["a", "b", "c", "d"], ["d", "x"], "b")).toEqual(["a", "d", "x", "b", "c"]);
    expect(dropOrder(["a", "b", "c"], ["a"], "")).toEqual(["b", "c", "a"]);
    expect(dropOrder(["a", "b", "c"], ["b"], "b")).toEqual(["a", "c", "b"]);
  });
});

describe("text in the add box", () => {
  it.each([
    ["", "empty"], ["  ", "empty"], ["https://a.example/x", "link"], [" http://a.example/x ", "link"],
    ["https://a.example/x and more words", "search"], ["https://a.example/x https://b.example/y", "several"],
    ["ftp://a.example/x", "search"], ["cats", "search"],
  ])("%j is %s", (text, want) => {
    expect(textClass(text)).toBe(want);
  });

  it("takes several copied links as one line, one link as it is, other text not at all", () => {
    expect(fromClipboard("a https://a.example/1\nb https://a.example/2")).toBe("https://a.example/1 https://a.example/2");
    expect(fromClipboard(" https://a.example/1\n")).toBe("https://a.example/1");
    expect(fromClipboard("see https://a.example/1")).toBe("");
  });

  it("preselects the first quality of at most 1080 lines, and shows outside pictures only over https", () => {
    expect(preselect([{ label: "2160p" }, { label: "1440p" }, { label: "1080p60" }, { label: "720p" }])).toBe(2);
    expect(preselect([{ label: "Audio mp3" }, { label: "4320p" }])).toBe(0);
    expect(preselect(null)).toBe(0);
    expect([showsPicture("https://i.example/a.jpg"), showsPicture("http://i.example/a.jpg"), showsPicture("")]).toEqual([true, false, false]);
  });
});

describe("queue sheet", () => {
  const form = (patch: Partial<SheetForm>): SheetForm => ({ ...formFromQueue(null), name: "Night", ...patch });

  it.each([
    ["2:00", { h: 2, m: 0 }], ["23:59", { h: 23, m: 59 }], ["09:05", { h: 9, m: 5 }],
    ["24:00", null], ["9:60", null], ["9:5", null], ["123:00", null], ["", null],
  ])("clock %j", (text, want) => {
    expect(parseClock(text)).toEqual(want);
  });

  it("clamps and rounds numbers, and takes the defaults for unreadable ones", () => {
    const q = queueFromForm(form({ atOnce: "40", retries: "-3", retryWait: "7.6" }), null);
    expect([q.atOnce, q.retries, q.retryWait]).toEqual([10, 0, 8]);
    const r = queueFromForm(form({ atOnce: "many", retries: "", retryWait: "x" }), null);
    expect([r.atOnce, r.retries, r.retryWait]).toEqual([2, 3, 5]);
  });

  it("stores the speed as bytes per second, at least 1, 0 for none", () => {
    expect(speedBytes(true, "500", "KB")).toBe(512000);
    expect(speedBytes(true, "1.5", "MB")).toBe(1572864);
    expect(speedBytes(true, "0.0001", "KB")).toBe(1);
    expect(speedBytes(false, "500", "KB")).toBe(0);
    expect(formFromQueue(null)).toMatchObject({ speed: "500", unit: "KB", atOnce: "2", start: "02:00", retries: "3", retryWait: "5" });
  });

  it("stores seven days as an empty list and fewer as sorted numbers, and refuses what can't run", () => {
    expect(queueFromForm(form({ scheduled: true }), null).schedule).toEqual({ on: true, start: "02:00" });
    const weekend = [true, false, false, false, false, false, true];
    expect(queueFromForm(form({ scheduled: true, days: weekend, stop: "6:30" }), null).schedule).toEqual({ on: true, start: "02:00", stop: "6:30", days: [0, 6] });
    expect(sheetProblem(form({ name: "  " }))).toBe("Give the queue a name.");
    expect(sheetProblem(form({ scheduled: true, days: Array(7).fill(false) }))).toBe("Pick at least one day.");
    expect(sheetProblem(form({ scheduled: true, start: "24:00" }))).not.toBe("");
    expect(sheetProblem(form({ id: "main", name: "" }))).toBe("");
    expect(queueFromForm(form({ whenDone: "shutdown" }), { id: "q1", name: "Old", fallback: "youtube", running: true })).toMatchObject({ id: "", whenDone: "shutdown", fallback: "youtube" });
  });
});

describe("checksum paste", () => {
  const sha256 = "a".repeat(64);
  it.each([
    [sha256, "SHA-256"], [`sha256:${sha256}`, "SHA-256"], [`SHA-256 ${sha256}`, "SHA-256"], [`${sha256}  *file.iso`, "SHA-256"],
    [`SHA256 (file.iso) = ${sha256}`, "SHA-256"], ["d41d8cd98f00b204e9800998ecf8427e", "MD5"], ["b".repeat(128), "SHA-512"],
    [`SHA-256 ${"a".repeat(40)}`, ""], ["z".repeat(64), ""], ["a".repeat(50), ""], ["not a sum", ""],
  ])("%s", (text, want) => {
    expect(pastedChecksum(text)).toBe(want);
  });
});

describe("save window names", () => {
  it.each<[string, Partial<Download>, boolean, string, string]>([
    ["stream, video label", { name: "Talk.webm", kind: "stream", label: "1080p" }, false, "Talk", ".mp4"],
    ["stream, mp3 label", { name: "Song.MP4", kind: "stream", label: "Audio MP3" }, false, "Song", ".mp3"],
    ["stream, audio label", { name: "Song", kind: "stream", label: "Audio only" }, false, "Song", ".m4a"],
    ["stream, moving keeps its own", { name: "Talk.MKV", kind: "stream", label: "Audio mp3" }, true, "Talk", ".MKV"],
    ["stream, other extension stays in the name", { name: "a.b.c", kind: "stream" }, false, "a.b.c", ".mp4"],
    ["plain file", { name: "setup.exe", kind: "http" }, false, "setup.exe", ""],
  ])("%s", (_, rec, moving, base, ext) => {
    expect(nameParts(rec as Download, moving)).toEqual({ base, ext });
  });
});

describe("the order rows are shown in", () => {
  const following = () => {
    const mock = new Mock();
    useTransport(mock);
    const st = createState();
    follow(st);
    st.queues.value = [{ id: "main", name: "Main" }];
    return { mock, st };
  };

  it("is heroes, then sections, whatever the list's own order", () => {
    const { mock, st } = following();
    mock.emit("downloads:reset", [
      d("z", "done", { finished: Date.now() }), d("a", "queued", { position: 2 }), d("b", "queued", { position: 1 }), d("p", "pending"), d("r", "downloading"),
    ]);
    expect(ids(shownOrder(st))).toEqual(["r", "p", "b", "a", "z"]);
  });

  it("follows a change that places a row anew, and is left be by a change of progress", () => {
    const { mock, st } = following();
    mock.emit("downloads:reset", [d("a", "queued", { position: 1 }), d("b", "queued", { position: 2 }), d("r", "downloading", { done: 1 })]);
    const before = shownNow(st);
    mock.emit("downloads:changed", d("r", "downloading", { done: 500, speed: 9 }));
    expect(shownNow(st)).toBe(before);
    expect(st.downloads.value.find((x) => x.id === "r")?.done).toBe(500); // the list holds the newest record
    const cases: Array<[Download, string[]]> = [
      [d("b", "queued", { position: 0 }), ["r", "b", "a"]],
      [d("a", "error", { position: 1 }), ["r", "a", "b"]],
      [d("r", "done", { finished: Date.now() }), ["a", "b", "r"]],
      [d("a", "error", { position: 1, name: "Clip.mp4" }), ["a", "b", "r"]],
    ];
    for (const [change, want] of cases) {
      mock.emit("downloads:changed", change);
      expect(ids(shownOrder(st))).toEqual(want);
    }
    st.search.value = "clip";
    expect(ids(shownOrder(st))).toEqual(["a"]);
  });
});

describe("a download that leaves the list", () => {
  it("closes its dialog, menu and pending press on a reset without it", () => {
    const mock = new Mock();
    useTransport(mock);
    const st = createState();
    follow(st);
    mock.emit("downloads:reset", [d("a", "error"), d("b", "queued")]);
    st.dialog.value = { kind: "refresh", id: "a" };
    st.menu.value = { kind: "download", id: "a", x: 0, y: 0 };
    st.confirmRemove.value = "a";
    mock.emit("downloads:reset", [d("b", "queued")]);
    expect([st.dialog.value, st.menu.value, st.confirmRemove.value]).toEqual([null, null, ""]);
    st.dialog.value = { kind: "queue", id: "night" };
    mock.emit("downloads:removed", "b");
    expect(st.dialog.value).toEqual({ kind: "queue", id: "night" });
  });
});

describe("playlist sheet", () => {
  it("offers lyrics for songs, subtitles for videos and neither for a podcast", () => {
    const cases: Array<[{ audioOnly?: boolean } | undefined, boolean, { lyrics: boolean; captions: boolean }]> = [
      [{ audioOnly: true }, false, { lyrics: true, captions: false }],
      [{}, false, { lyrics: false, captions: true }],
      [undefined, false, { lyrics: false, captions: true }],
      [{ audioOnly: true }, true, { lyrics: false, captions: false }],
      [undefined, true, { lyrics: false, captions: false }],
    ];
    for (const [quality, podcast, want] of cases) expect(sidecars(quality, podcast)).toEqual(want);
  });

  it("ticks only what comes after the listed page's own entry, leaving out what can't be had", () => {
    const entries = [{}, {}, { unavailable: true }, {}, { waiting: true }, {}];
    expect(ticksAfter(entries, 1)).toEqual([false, false, false, true, false, true]);
    expect(ticksAfter(entries, 5)).toEqual([false, false, false, false, false, false]);
  });
});
