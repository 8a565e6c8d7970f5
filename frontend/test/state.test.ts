import { describe, expect, it, vi } from "vitest";
import { useTransport } from "../src/bridge";
import { Mock } from "../src/mock";
import { badges, createState, follow, start, visible, type Download } from "../src/state";

const storage = new Map<string, string>();
(globalThis as { window?: unknown }).window = {
  localStorage: { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => storage.set(k, v), removeItem: (k: string) => storage.delete(k) },
};

const ok = (value: unknown) => ({ value });
const firstLoads = (mock: Mock, setup = { connected: false, connectedBefore: true }) => {
  mock.script("DownloadsService.List", ok([{ id: "a", status: "queued" }]));
  mock.script("SettingsService.Get", ok({ theme: "dark" }));
  mock.script("SettingsService.Home", ok("/home/u"));
  mock.script("SetupService.Status", ok(setup));
  mock.script("QueuesService.List", ok([{ id: "main", name: "Main" }]));
  mock.script("QueuesService.Countdown", ok(null));
};

function setUp() {
  const mock = new Mock();
  useTransport(mock);
  const st = createState();
  follow(st);
  return { mock, st };
}

describe("start", () => {
  it("tries all six loads again until they load, then loads the rest", async () => {
    const { mock, st } = setUp();
    firstLoads(mock);
    mock.script("SettingsService.Home", [{ error: "zorv is still starting" }, { error: "zorv is still starting" }, ok("/home/u")]);
    const sleeps: number[] = [];
    await start(st, { sleep: async (ms) => void sleeps.push(ms) });
    expect(sleeps).toEqual([500, 500]);
    expect(mock.calls("DownloadsService.List")).toHaveLength(3);
    expect(st.ready.value).toBe(true);
    expect(st.home.value).toBe("/home/u");
    expect(st.toast.value).toBeNull();
    // The optional loads failed ("no such method") and are ignored.
    expect(mock.calls("SubscriptionsService.List")).toHaveLength(1);
    expect(st.dialog.value).toBeNull(); // connected before: no setup dialog
  });

  it("asks for the rest only once the first load is on screen", async () => {
    const { mock, st } = setUp();
    firstLoads(mock);
    let show = () => {};
    const shown = new Promise<void>((r) => (show = r));
    const started = start(st, { sleep: async () => {}, shown: () => shown });
    await vi.waitFor(() => expect(st.ready.value).toBe(true));
    expect(mock.calls("DownloadsService.Players")).toHaveLength(0);
    show();
    await started;
    expect(mock.calls("DownloadsService.Players")).toHaveLength(1);
  });

  it("says the first load is in once, after a failed try, before asking for the rest", async () => {
    const { mock, st } = setUp();
    firstLoads(mock);
    mock.script("SettingsService.Home", [{ error: "zorv is still starting" }, ok("/home/u")]);
    const seen: Array<{ ready: boolean; list: string[]; players: number }> = [];
    const loaded = () => seen.push({ ready: st.ready.value, list: st.downloads.value.map((d) => d.id), players: mock.calls("DownloadsService.Players").length });
    await start(st, { sleep: async () => {}, loaded, shown: async () => {} });
    expect(seen).toEqual([{ ready: true, list: ["a"], players: 0 }]);
    expect(mock.calls("DownloadsService.Players")).toHaveLength(1);
  });

  it("puts back the fields the list leaves out with their empty values, and keeps the rest", async () => {
    const { mock, st } = setUp();
    firstLoads(mock);
    const given = { id: "a", status: "downloading", name: "a.mp4", size: 10, done: 9, speed: 20, eta: 0, resumable: true, check: { algo: "MD5" } };
    mock.script("DownloadsService.List", ok([given]));
    await start(st, { sleep: async () => {}, shown: async () => {} });
    expect(st.downloads.value).toEqual([{
      id: "a", url: "", page: "", title: "", kind: "", label: "", status: "downloading", name: "a.mp4", path: "", directory: "",
      error: "", note: "", queue: "", position: 0, subscription: "", size: 10, estimated: false, done: 9, speed: 20,
      eta: 0, connections: 0, resumable: true, created: 0, finished: 0, watch: "", watchIn: null, where: false,
      there: "", expired: false, refreshable: false, refreshPage: "", relinking: "", check: { algo: "MD5" }, gone: false,
      art: "", stage: "", stageDone: 0, stageOf: 0, pieces: 0, piecesDone: 0, heard: 0,
    }]);
    expect(st.rows.get("a")?.value).toBe(st.downloads.value[0]);
  });

  it("opens the setup dialog when the extension never connected", async () => {
    const { mock, st } = setUp();
    firstLoads(mock, { connected: false, connectedBefore: false });
    await start(st, { sleep: async () => {} });
    expect(st.dialog.value).toEqual({ kind: "setup" });
  });
});

describe("events", () => {
  const d = (id: string, more: Partial<Download> = {}): Download => ({ id, status: "queued", ...more });

  it("keeps a removed download removed, while a reset is authoritative", () => {
    const { mock, st } = setUp();
    mock.emit("downloads:reset", [d("a"), d("b"), d("c")]);
    st.selected.value = "b";
    mock.emit("downloads:removed", "b");
    expect(st.selected.value).toBe("c");
    mock.emit("downloads:changed", d("b", { status: "done" }));
    expect(st.downloads.value.map((x) => x.id)).toEqual(["a", "c"]);
    mock.emit("downloads:changed", d("n"));
    expect(st.downloads.value.map((x) => x.id)).toEqual(["n", "a", "c"]);
    mock.emit("downloads:removed", "c");
    expect(st.selected.value).toBe("a"); // the last visible row: the one before
    mock.emit("downloads:reset", [d("b")]);
    expect(st.downloads.value.map((x) => x.id)).toEqual(["b"]);
    expect(st.selected.value).toBe("");
  });

  it("changes only the changed row's signal", () => {
    const { mock, st } = setUp();
    mock.emit("downloads:reset", [d("a"), d("b")]);
    const b = st.rows.get("b");
    const seen: string[] = [];
    const stop = b!.subscribe((x) => seen.push(x.status));
    mock.emit("downloads:changed", d("a", { status: "downloading" }));
    mock.emit("downloads:changed", d("b", { status: "paused" }));
    stop();
    expect(seen).toEqual(["queued", "paused"]);
  });

  it("keeps the total speed of the running downloads as they change, go and come back", () => {
    const { mock, st } = setUp();
    const steps: Array<[string, unknown, number]> = [
      ["downloads:reset", [d("a", { status: "downloading", speed: 100 }), d("b", { status: "downloading", speed: 50 }), d("p", { status: "paused", speed: 7 })], 150],
      ["downloads:changed", d("a", { status: "downloading", speed: 300 }), 350],
      ["downloads:changed", d("a", { status: "paused", speed: 300 }), 50],
      ["downloads:changed", d("n", { status: "downloading", speed: 20 }), 70],
      ["downloads:removed", "b", 20],
      ["downloads:removed", "b", 20],
      ["downloads:reset", [d("p", { status: "downloading", speed: 5 })], 5],
    ];
    for (const [event, payload, want] of steps) {
      mock.emit(event, payload);
      expect(st.speed.value, `${event} ${JSON.stringify(payload)}`).toBe(want);
    }
  });

  it("opens the where-else dialog once, and the refresh dialog only over nothing", () => {
    const { mock, st } = setUp();
    mock.emit("downloads:reset", [d("a"), d("b"), d("c")]);
    mock.emit("downloads:changed", d("a", { where: true }));
    expect(st.dialog.value).toEqual({ kind: "where", id: "a" });
    mock.emit("downloads:changed", d("b", { where: true }));
    expect(st.dialog.value).toEqual({ kind: "where", id: "a" });
    mock.emit("downloads:changed", d("c", { expired: true }));
    expect(st.dialog.value).toEqual({ kind: "where", id: "a" });
    st.dialog.value = null;
    mock.emit("downloads:changed", d("c", { expired: true })); // not newly expired
    expect(st.dialog.value).toBeNull();
  });

  it("marks a browser contact whatever it carries, and falls back from filters that went", () => {
    const { mock, st } = setUp();
    mock.emit("browser:connected", true);
    expect(st.setup.value).toMatchObject({ connected: true, connectedBefore: true });
    st.filter.value = "queue:q1";
    mock.emit("queues:changed", [{ id: "main", name: "Main" }]);
    expect(st.filter.value).toBe("queue:main");
    st.filter.value = "subscription:s1";
    st.dialog.value = { kind: "subscription", id: "s1" };
    mock.emit("subscriptions:changed", [{ id: "s2", new: 4 }]);
    expect(st.filter.value).toBe("all");
    expect(st.dialog.value).toBeNull();
    mock.emit("sheet:changed", { id: "x" });
    expect(st.sheet.value).toBeNull();
    mock.emit("sheet:changed", { kind: "playlist", id: "x" });
    expect(st.sheet.value).toMatchObject({ kind: "playlist" });
  });

  it("counts the badges", () => {
    const { mock, st } = setUp();
    mock.emit("downloads:reset", [
      d("a", { status: "downloading" }), d("b", { status: "queued", queue: "night" }), d("c", { status: "queued", queue: "main" }),
      d("e", { status: "pending" }), d("f", { status: "done", subscription: "s1", created: 1000 }),
      d("g", { status: "error", subscription: "s1", created: 2000 }), d("h", { status: "paused", queue: "night", subscription: "s2", created: 2000 }),
    ]);
    // s1 reports one new though two came: the smaller counts; s3 reports none.
    mock.emit("subscriptions:changed", [{ id: "s1", last: 1, checked: 1500 }, { id: "s2", last: 3, checked: 1500 }, { id: "s3", checked: 1500 }]);
    st.minute.value = 60_000;
    expect(badges(st)).toEqual({ downloads: 5, queues: 1, subscriptions: 2 });
    st.minute.value = 1500 + 86_400_001; // a day after the checks: nothing is new any more
    expect(badges(st).subscriptions).toBe(0);
  });
});

describe("visible downloads", () => {
  it.each([
    ["all", "", ["a", "b", "c"]],
    ["all", "CLIP", ["a"]], // any case
    ["all", "example.org", ["b"]], // the address counts too
    ["all", "https://example.org/x", ["a", "b", "c"]], // a link doesn't filter
    ["all", "m.1", []], // taken as typed: the dot is no wildcard
    ["all", "*(", []],
    ["queue:main", "", ["a", "c"]], // no queue is Main
    ["queue:night", "", ["b"]],
    ["subscription:s1", "", ["c"]],
  ])("filter %j, search %j", (filter, search, want) => {
    const { mock, st } = setUp();
    mock.emit("downloads:reset", [
      { id: "a", name: "Clip.mp4", url: "https://example.com/1", status: "queued" },
      { id: "b", name: "b.zip", url: "https://example.org/2", status: "queued", queue: "night" },
      { id: "c", name: "c.mp3", url: "https://example.com/3", status: "done", queue: "main", subscription: "s1" },
    ]);
    st.filter.value = filter;
    st.search.value = search;
    expect(visible(st).map((d) => d.id)).toEqual(want);
  });
});
