// The main window's state: one object for the page's lifetime, filled from the page services and
// kept current by the page events. Views read its signals; a change of one download rewrites only
// that download's row.

import { batch, computed, signal, type Signal } from "@preact/signals";
import { asError, on } from "./bridge";
import { keyMap } from "./keys";
import { newEntryCounts } from "./pagerules";
import { readKey, sidebarKey, writeKey } from "./storage";
import type * as api from "./api";
import { CloudService, DevicesService, DownloadsService, QueuesService, SettingsService, SetupService, SubscriptionsService, SystemService } from "./api";

// The records the page keeps are the back end's (api.ts), of which an event or a test may give
// only some fields.
export interface Download extends Partial<Omit<api.Download, "check">> {
  id: string;
  status: string;
  check?: Partial<api.Check> | null;
}

export type Settings = Partial<api.Config>;

export type Setup = Partial<api.Setup>;

export interface Queue extends Partial<api.Queue> {
  id: string;
  name: string;
  running?: boolean;
}

export interface Subscription extends Partial<api.Subscription> {
  id: string;
}

// Whether starting at login is there, on, and what this desktop needs to do it itself.
export type StartAtLogin = Partial<api.StartAtLogin>;

export type Updates = Partial<api.Updates>;

export type Sheet = Partial<api.Sheet>;

export type View = "downloads" | "queues" | "subscriptions" | "devices" | "history" | "tools" | "settings";
export type ToastKind = "info" | "good" | "bad";
export type Dialog =
  | { kind: "where" | "compare" | "refresh" | "check" | "details"; id: string }
  | { kind: "setup" }
  | { kind: "legal"; which?: "license" | "notices" }
  | { kind: "queue"; id: string; deleting?: boolean; moving?: string[] }
  | { kind: "subscription"; id: string };

export const views: View[] = ["downloads", "queues", "subscriptions", "devices", "history", "tools", "settings"];

// On-the-go statuses: what the Downloads badge counts.
const onTheGo = new Set(["downloading", "pausing", "queued", "paused", "pending"]);
const queuedStatuses = new Set(["queued", "downloading", "pausing", "paused"]);

export function createState() {
  const rows = new Map<string, Signal<Download>>();
  const removed = new Set<string>();
  const settings = signal<Settings>({});
  const sidebarCollapsed = signal(readKey(sidebarKey) === "collapsed");

  const st = {
    rows,
    removed,
    // Every download's newest record, in the list's order. A new array only when a change places
    // a row anew (see `placing`): a change of progress alone puts the new record in its place
    // without telling the views, whose rows read their own signals.
    downloads: signal<Download[]>([]),
    // The sum of the running downloads' speeds, kept as they change.
    speed: signal(0),
    settings,
    nameFields: signal<api.FieldSet | null>(null),
    keys: computed(() => keyMap(settings.value.keys)),
    home: signal(""),
    ready: signal(false),
    view: signal<View>("downloads"),
    settingsSection: signal(""),
    filter: signal("all"),
    lastQueue: signal("main"),
    search: signal(""),
    selected: signal(""),
    busy: signal<ReadonlySet<string>>(new Set()),
    commandBox: signal<{ text: string } | null>(null),
    sheet: signal<Sheet | null>(null),
    sidebarCollapsed,
    cloud: signal<api.Cloud | null>(null),
    updates: signal<Updates | null>(null),
    // When the last updates view arrived: its wait counts from here.
    updatesAt: signal(0),
    // The time the subscription badge was last counted at, moved on every minute.
    minute: signal(Date.now()),
    setup: signal<Setup>({}),
    players: signal<api.Player[]>([]),
    startAtLogin: signal<StartAtLogin>({}),
    queues: signal<Queue[]>([]),
    countdown: signal<api.Countdown | null>(null),
    // An open menu: its place (x is its right edge when `right`; `above` is where it goes up from
    // when there is no room below).
    menu: signal<{ kind: "download" | "queue" | "subscription"; id: string; x: number; y: number; right?: boolean; above?: number } | null>(null),
    dialog: signal<Dialog | null>(null),
    subscriptions: signal<Subscription[]>([]),
    toast: signal<{ text: string; kind: ToastKind; serial: number } | null>(null),
    confirmRemove: signal(""),
    confirmClear: signal(""),
    tool: signal(""),
    toolAsk: signal<ToolAsk | null>(null),
    toolLanded: signal(""),
    devices: signal<Partial<api.Devices> | null>(null),
    // Finished rows lit for a few seconds after they finished.
    lit: signal<ReadonlySet<string>>(new Set()),
  };
  return st;
}

export type State = ReturnType<typeof createState>;

// ---- derived counts ----

export function badges(st: State): Record<string, number> {
  const list = st.downloads.value;
  let going = 0;
  let waiting = 0;
  for (const d of list) {
    if (onTheGo.has(d.status)) going++;
    if (d.status === "queued" && d.queue && d.queue !== "main") waiting++;
  }
  const now = st.minute.value;
  let fresh = 0;
  for (const n of newEntryCounts(st.subscriptions.value, list, now).values()) fresh += n;
  return { downloads: going, queues: waiting, subscriptions: fresh };
}

const speedOf = (d: Download | undefined) => (d?.status === "downloading" && typeof d.speed === "number" ? d.speed : 0);

export function totalSpeed(list: Download[]): number {
  return list.reduce((n, d) => n + speedOf(d), 0);
}

export function inQueue(d: Download): boolean {
  return queuedStatuses.has(d.status);
}

// ---- toasts and requests ----

let toastTimer: ReturnType<typeof setTimeout> | undefined;
let toastSerial = 0;

export function toast(st: State, text: string, kind: ToastKind = "info", ms?: number): void {
  clearTimeout(toastTimer);
  const serial = ++toastSerial;
  st.toast.value = { text, kind, serial };
  toastTimer = setTimeout(() => {
    if (st.toast.value?.serial === serial) st.toast.value = null;
  }, ms ?? (kind === "bad" ? 5000 : 2600));
}

function setBusy(st: State, key: string, on: boolean): void {
  const next = new Set(st.busy.value);
  if (on) next.add(key);
  else next.delete(key);
  st.busy.value = next;
}

// Runs an action under a busy key: the key is marked while it runs and cleared either way; a
// failure shows its text as a "bad" toast. Resolves to the result, or undefined on failure.
export async function request<T>(st: State, key: string, fn: () => Promise<T>): Promise<T | undefined> {
  setBusy(st, key, true);
  try {
    return await fn();
  } catch (e) {
    toast(st, asError(e).message || "That didn't work", "bad");
    return undefined;
  } finally {
    setBusy(st, key, false);
  }
}

// ---- downloads ----

// The fields that decide where a row shows (its section, its place in it, whether a filter or a
// search keeps it) and what the counts count. A change to any other field redraws its row alone.
const placing = ["status", "queue", "position", "finished", "created", "where", "name", "url", "subscription"] as const;

const placesAnew = (a: Download, b: Download) => placing.some((k) => a[k] !== b[k]);

// A changed download replaces the old record, or comes first when new. A download this page saw
// removed stays removed: ids are never reused, and a late change may follow a removal.
export function downloadChanged(st: State, d: Download): void {
  if (!d || typeof d.id !== "string" || st.removed.has(d.id)) return;
  const row = st.rows.get(d.id);
  const before = row?.value;
  batch(() => {
    const list = st.downloads.value;
    if (row && before) {
      row.value = d;
      const at = list.indexOf(before);
      if (at >= 0 && !placesAnew(before, d)) list[at] = d;
      else st.downloads.value = list.map((x) => (x === before ? d : x));
    } else {
      st.rows.set(d.id, signal(d));
      st.downloads.value = [d, ...list];
    }
    if (speedOf(before) !== speedOf(d)) st.speed.value += speedOf(d) - speedOf(before);
    // A question opens only over nothing but the details pane: another dialog or a sheet stays.
    const dialog = st.dialog.value;
    const free = (!dialog || dialog.kind === "details") && !st.sheet.value;
    if (d.where && !before?.where && free) {
      st.dialog.value = { kind: "where", id: d.id };
    } else if (d.expired && !before?.expired && !dialog && !st.sheet.value) {
      st.dialog.value = { kind: "refresh", id: d.id };
    }
    if (d.status === "done" && before && before.status !== "done") {
      if (d.path) st.toolLanded.value = d.path;
      light(st, d.id);
    }
  });
}

const litMs = 5000;

function light(st: State, id: string): void {
  st.lit.value = new Set([...st.lit.value, id]);
  setTimeout(() => {
    const next = new Set(st.lit.value);
    next.delete(id);
    st.lit.value = next;
  }, litMs);
}

// Whatever is open for a download that left the list closes: its dialog, details, menu and
// pending press, so that nothing calls out for an id the program no longer has.
function closeFor(st: State, gone: (id: string) => boolean): void {
  if (st.confirmRemove.value && gone(st.confirmRemove.value)) st.confirmRemove.value = "";
  const menu = st.menu.value;
  if (menu?.kind === "download" && gone(menu.id)) st.menu.value = null;
  const dialog = st.dialog.value;
  if (dialog && "id" in dialog && dialog.kind !== "queue" && dialog.kind !== "subscription" && gone(dialog.id)) {
    st.dialog.value = null;
  }
}

// Visible downloads for the current filter and search; the download views use the same rule.
export function visible(st: State): Download[] {
  const filter = st.filter.value;
  const text = st.search.value.trim();
  const link = /^https?:\/\/\S+$/i.test(text);
  // A pattern matching the text in any case: it compares without making a lower-case copy of
  // every name and address on each keystroke.
  const match = text && !link ? new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "iu") : null;
  const queue = filter.startsWith("queue:") ? filter.slice(6) : undefined;
  const sub = filter.startsWith("subscription:") ? filter.slice(13) : undefined;
  const all = st.downloads.value;
  if (queue === undefined && sub === undefined && !match) return all;
  return all.filter((d) => {
    if (queue !== undefined && (d.queue || "main") !== queue) return false;
    if (sub !== undefined && d.subscription !== sub) return false;
    return !match || match.test(d.name ?? "") || match.test(d.url ?? "");
  });
}

export function downloadRemoved(st: State, id: string): void {
  if (typeof id !== "string") return;
  st.removed.add(id);
  if (!st.rows.has(id)) return;
  batch(() => {
    if (st.selected.value === id) {
      const seen = visible(st).map((d) => d.id);
      const at = seen.indexOf(id);
      st.selected.value = at < 0 ? "" : (seen[at + 1] ?? seen[at - 1] ?? "");
    }
    const gone = st.rows.get(id)!.value;
    st.rows.delete(id);
    st.downloads.value = st.downloads.value.filter((x) => x !== gone);
    st.speed.value -= speedOf(gone);
    closeFor(st, (x) => x === id);
  });
}

// A download record with every field the program left out put back: `List` leaves out the fields
// whose values are "", 0, false or null (most of a finished download's), to keep the answer the
// window's first drawing waits for short.
const emptyDownload: Download = {
  id: "", url: "", page: "", title: "", kind: "", label: "", status: "", name: "", path: "", directory: "",
  error: "", note: "", queue: "", position: 0, subscription: "", size: 0, estimated: false, done: 0, speed: 0,
  eta: null, connections: 0, resumable: false, created: 0, finished: 0, watch: "", watchIn: null, where: false,
  there: "", expired: false, refreshable: false, refreshPage: "", relinking: "", check: null, gone: false,
  art: "", stage: "", stageDone: 0, stageOf: 0, pieces: 0, piecesDone: 0, heard: 0,
};

export function fullDownloads(list: Partial<Download>[] | null): Download[] {
  return Array.isArray(list) ? list.map((d) => ({ ...emptyDownload, ...d })) : [];
}

// The whole list, as the program has it now.
export function downloadsReset(st: State, list: Download[] | null): void {
  const all = Array.isArray(list) ? list : [];
  batch(() => {
    const keep = new Set(all.map((d) => d.id));
    for (const id of [...st.rows.keys()]) if (!keep.has(id)) st.rows.delete(id);
    for (const d of all) {
      st.removed.delete(d.id);
      const row = st.rows.get(d.id);
      if (row) row.value = d;
      else st.rows.set(d.id, signal(d));
    }
    st.downloads.value = [...all];
    st.speed.value = totalSpeed(all);
    if (st.selected.value && !keep.has(st.selected.value)) st.selected.value = "";
    closeFor(st, (x) => !keep.has(x));
  });
}

// ---- events ----

export function follow(st: State): Array<() => void> {
  return [
    on("downloads:changed", (d) => downloadChanged(st, d)),
    on("downloads:removed", (id) => downloadRemoved(st, id)),
    on("downloads:reset", (list) => downloadsReset(st, list)),
    on("settings:changed", (s) => {
      if (s && typeof s === "object") st.settings.value = s;
    }),
    // The program sends true; whatever it carries, a contact means connected.
    on("browser:connected", () => {
      st.setup.value = { ...st.setup.value, connected: true, connectedBefore: true };
    }),
    on("browser:behind", (flag) => {
      st.setup.value = { ...st.setup.value, reloadNeeded: flag === true };
    }),
    on("queues:changed", (list) => {
      const queues = Array.isArray(list) ? list : [];
      batch(() => {
        st.queues.value = queues;
        const f = st.filter.value;
        if (f.startsWith("queue:") && !queues.some((q) => q.id === f.slice(6))) st.filter.value = "queue:main";
        const dialog = st.dialog.value;
        if (dialog?.kind === "queue" && dialog.id && !queues.some((q) => q.id === dialog.id)) st.dialog.value = null;
      });
    }),
    on("queue:countdown", (c) => {
      st.countdown.value = c ?? null;
    }),
    on("subscriptions:changed", (list) => {
      const subs = Array.isArray(list) ? list : [];
      batch(() => {
        st.subscriptions.value = subs;
        const ids = new Set(subs.map((s) => s.id));
        const dialog = st.dialog.value;
        if (dialog?.kind === "subscription" && dialog.id && !ids.has(dialog.id)) st.dialog.value = null;
        const f = st.filter.value;
        if (f.startsWith("subscription:") && !ids.has(f.slice(13))) st.filter.value = "all";
      });
    }),
    on("sheet:changed", (sheet) => {
      st.sheet.value = sheet && sheet.kind ? sheet : null;
    }),
    on("updates:changed", (u) => updatesArrived(st, u)),
    on("cloud:changed", (c) => {
      st.cloud.value = c ?? null;
    }),
    on("tool:show", (tool) => {
      showTool(st, tool);
      // The program keeps the asked tool for a page that starts later; this one has it now.
      void SystemService.AskedTool().catch(() => {});
    }),
    on("devices:changed", (v) => {
      st.devices.value = v ?? null;
    }),
  ];
}

export function updatesArrived(st: State, u: Updates | null | undefined): void {
  batch(() => {
    st.updates.value = u ?? null;
    st.updatesAt.value = Date.now();
  });
}

// A tool asked for by a notification or the program: "view:devices" opens Devices, a tool id
// the Tools page on it; a record { tool, files } also names the files to start it on.
export interface ToolAsk {
  tool: string;
  files: string[];
  serial: number;
}

let askSerial = 0;

export function showTool(st: State, tool: unknown): void {
  const asked = tool && typeof tool === "object" ? (tool as { tool?: unknown; files?: unknown }) : { tool };
  const id = asked.tool;
  if (typeof id !== "string" || !id) return;
  if (id === "view:devices") return go(st, "devices");
  if (!toolIds.includes(id)) return;
  const files = Array.isArray(asked.files) ? asked.files.filter((f): f is string => typeof f === "string" && f !== "") : [];
  batch(() => {
    st.tool.value = id;
    st.toolAsk.value = { tool: id, files, serial: ++askSerial };
    go(st, "tools");
  });
}

export const toolIds = ["overview", "subtitles", "tags", "rename", "dupes", "convert", "check"];

// ---- settings ----

export const settingsPages = ["general", "queues", "naming", "captions", "keys", "access", "browser", "cloud", "updates", "about"];

// The settings page an id names: "downloads" is General, "zorv" is Browser, anything unknown General.
export function settingsPage(id: string): string {
  if (id === "zorv") return "browser";
  return settingsPages.includes(id) ? id : "general";
}

export function openSettings(st: State, id: string): void {
  batch(() => {
    st.settingsSection.value = settingsPage(id);
    go(st, "settings");
  });
}

// Changes one setting: the whole record, built on the newest one held (the last answer or
// "settings:changed"), with that key replaced; the answer replaces it.
export function setSetting(st: State, key: string, value: unknown): Promise<Settings | undefined> {
  return request(st, `global:settings:${key}`, async () => {
    const saved = await SettingsService.Set({ ...st.settings.value, [key]: value });
    if (saved && typeof saved === "object") st.settings.value = saved;
    return saved;
  });
}

// ---- views ----

// Switches views: leaving one closes menus and details; Queues shows the last queue shown; other
// views drop a queue filter.
export function go(st: State, view: View): void {
  batch(() => {
    if (st.view.value !== view) {
      st.menu.value = null;
      if (st.dialog.value?.kind === "details") st.dialog.value = null;
    }
    const f = st.filter.value;
    if (view === "queues") {
      st.filter.value = `queue:${f.startsWith("queue:") ? f.slice(6) : st.lastQueue.value}`;
    } else if (f.startsWith("queue:")) {
      st.lastQueue.value = f.slice(6);
      st.filter.value = "all";
    }
    st.view.value = view;
  });
}

export function toggleSidebar(st: State): void {
  st.sidebarCollapsed.value = !st.sidebarCollapsed.value;
  writeKey(sidebarKey, st.sidebarCollapsed.value ? "collapsed" : "open");
}

// ---- the views' writes ----
// The views change the store only through these.

export const showDialog = (st: State, dialog: Dialog | null): void => void (st.dialog.value = dialog);
export const showMenu = (st: State, menu: State["menu"]["value"]): void => void (st.menu.value = menu);
export const showCommandBox = (st: State, box: { text: string } | null): void => void (st.commandBox.value = box);
export const showSettingsSection = (st: State, id: string): void => void (st.settingsSection.value = id);
export const select = (st: State, id: string): void => void (st.selected.value = id);
export const setSearch = (st: State, text: string): void => void (st.search.value = text);
export const setFilter = (st: State, filter: string): void => void (st.filter.value = filter);
// The download or the finished list waiting for a second click to be removed; "" for none.
export const confirmRemoving = (st: State, id: string): void => void (st.confirmRemove.value = id);
export const confirmClearing = (st: State, which: string): void => void (st.confirmClear.value = which);
export const pickTool = (st: State, tool: string): void => void (st.tool.value = tool);
// The time the subscription badge is counted at.
export const tick = (st: State, now: number): void => void (st.minute.value = now);
// Records from the back end's answers.
export const putQueues = (st: State, queues: Queue[]): void => void (st.queues.value = queues);
export const putDevices = (st: State, devices: Partial<api.Devices> | null): void => void (st.devices.value = devices);
export const putCloud = (st: State, cloud: api.Cloud | null): void => void (st.cloud.value = cloud);
export const putStartAtLogin = (st: State, login: StartAtLogin): void => void (st.startAtLogin.value = login);

// ---- start ----

export interface StartOptions {
  retry?: number; // milliseconds between tries of the first load
  sleep?: (ms: number) => Promise<void>;
  loaded?: () => void; // called once the first load is in the state, before anything else runs
  shown?: () => Promise<void>; // settles once what the first load changed is on screen
}

// Settles once the next frame has been painted and the one after it begun, so that the work that
// follows doesn't compete with the first frame on its way to the screen; after a while when the
// page paints no frames (a hidden window's page gets none); at once where there are no frames at
// all.
export function nextFrame(): Promise<void> {
  if (typeof requestAnimationFrame !== "function") return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 250);
    requestAnimationFrame(() =>
      requestAnimationFrame(() =>
        setTimeout(() => {
          clearTimeout(timer);
          resolve();
        }, 0),
      ),
    );
  });
}

const optional = async <T>(p: Promise<T>): Promise<T | undefined> => {
  try {
    return await p;
  } catch {
    return undefined;
  }
};

// Loads the window's state: the six first loads together, all tried again until they load, then
// the optional ones, whose failures are ignored.
export async function start(st: State, opts: StartOptions = {}): Promise<void> {
  const retry = opts.retry ?? 500;
  const sleep = opts.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  for (;;) {
    try {
      const [list, settings, home, setup, queues, countdown] = await Promise.all([
        DownloadsService.List(),
        SettingsService.Get(),
        SettingsService.Home(),
        SetupService.Status(),
        QueuesService.List(),
        QueuesService.Countdown(),
      ]);
      batch(() => {
        downloadsReset(st, fullDownloads(list));
        st.settings.value = settings ?? {};
        st.home.value = typeof home === "string" ? home : "";
        st.setup.value = { ...(setup ?? {}), ...pick(st.setup.value) };
        st.queues.value = Array.isArray(queues) ? queues : [];
        st.countdown.value = countdown ?? null;
        st.ready.value = true;
      });
      opts.loaded?.();
      break;
    } catch {
      // "Starting…" shows meanwhile; a toast for each try would flood.
      await sleep(retry);
    }
  }
  // The rest is for views and dialogs not on screen yet: the list is painted first.
  await (opts.shown ?? nextFrame)();
  const [players, fields, login, sheet, subs, cloud, updates, devices] = await Promise.all([
    optional(DownloadsService.Players()),
    optional(SettingsService.NameFields()),
    optional(SettingsService.StartAtLogin()),
    optional(SystemService.Sheet()),
    optional(SubscriptionsService.List()),
    optional(CloudService.Status()),
    optional(SystemService.Updates()),
    // For the sidebar's count of synced folders that need the user.
    optional(DevicesService.State()),
  ]);
  batch(() => {
    if (Array.isArray(players)) st.players.value = players;
    if (fields !== undefined) st.nameFields.value = fields;
    if (login && typeof login === "object") st.startAtLogin.value = login;
    if (sheet && sheet.kind) st.sheet.value = sheet;
    if (Array.isArray(subs)) st.subscriptions.value = subs;
    if (cloud !== undefined) st.cloud.value = cloud;
    if (updates) updatesArrived(st, updates);
    if (devices && typeof devices === "object" && st.devices.value === null) st.devices.value = devices;
    const setup = st.setup.value;
    if (!setup.connected && !setup.connectedBefore) st.dialog.value = st.dialog.value ?? { kind: "setup" };
  });
  const tool = await optional(SystemService.AskedTool());
  showTool(st, tool);
}

// What the events said about the browser while the first load ran: a contact seen then stands.
function pick(s: Setup): Setup {
  return s.connected ? { connected: true, connectedBefore: true } : {};
}
