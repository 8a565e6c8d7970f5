// What the download views show, worked out from the records alone: heroes and sections, a row's
// status line and buttons, history days, what a typed text is, and where dragged rows land.

import { computed, type ReadonlySignal } from "@preact/signals";
import { formatSize, formatTime } from "./format";
import { visible, type Download, type Queue, type State } from "./state";

const running = (d: Download) => d.status === "downloading" || d.status === "pausing";
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// The rows shown large on top: the running ones when one to three run, else the first paused one
// when nothing runs.
export function heroes(list: Download[]): Download[] {
  const run = list.filter(running);
  if (run.length > 3) return [];
  if (run.length > 0) return run;
  const paused = list.find((d) => d.status === "paused");
  return paused ? [paused] : [];
}

export function needsYou(d: Download): boolean {
  return d.status === "pending" || d.status === "there" || d.status === "error" || !!d.where;
}

export interface Section {
  key: string; // "needs", "queue:<id>", "today", "earlier"
  title: string;
  queue?: string;
  rows: Download[];
}

// Local midnight of the day holding `now`.
export function midnight(now: number): number {
  const t = new Date(now);
  t.setHours(0, 0, 0, 0);
  return t.getTime();
}

// When a finished download finished: its finish time, else when it was added.
export function finishedAt(d: Download): number {
  return num(d.finished) > 0 ? num(d.finished) : num(d.created);
}

const queueRank: Record<string, number> = { downloading: 0, pausing: 0, queued: 1, paused: 2 };

// The sections under the heroes, in order, leaving out empty ones and the heroes themselves.
// "Earlier" only while one queue is shown.
export function sections(list: Download[], queues: Queue[], filter: string, now: number, skip: ReadonlySet<string> = new Set()): Section[] {
  const today = midnight(now);
  const needs: Download[] = [];
  const done: Download[] = [];
  const earlier: Download[] = [];
  const byQueue = new Map<string, Download[]>();
  for (const d of list) {
    if (skip.has(d.id)) continue;
    if (d.status === "done") {
      (finishedAt(d) >= today ? done : earlier).push(d);
    } else if (needsYou(d)) {
      needs.push(d);
    } else {
      const q = d.queue || "main";
      let rows = byQueue.get(q);
      if (!rows) byQueue.set(q, (rows = []));
      rows.push(d);
    }
  }
  const out: Section[] = [];
  if (needs.length) out.push({ key: "needs", title: "Needs you", rows: needs });
  const names = new Map(queues.map((q) => [q.id, q.name]));
  const ids = [...queues.map((q) => q.id), ...[...byQueue.keys()].filter((id) => !names.has(id))];
  for (const id of ids) {
    const rows = byQueue.get(id);
    if (!rows?.length) continue;
    rows.sort((a, b) => (queueRank[a.status] ?? 3) - (queueRank[b.status] ?? 3) || num(a.position) - num(b.position));
    out.push({ key: `queue:${id}`, title: id === "main" ? "Up next" : (names.get(id) ?? id), queue: id, rows });
  }
  if (done.length) out.push({ key: "today", title: "Done today", rows: done });
  if (earlier.length && filter.startsWith("queue:")) out.push({ key: "earlier", title: "Earlier", rows: earlier });
  return out;
}

const pct = (d: Download) => (num(d.size) > 0 ? `${Math.floor((num(d.done) * 100) / num(d.size))}%` : "");
const sizes = (d: Download) =>
  num(d.size) > 0 ? `${formatSize(num(d.done))} of ${d.estimated ? "~" : ""}${formatSize(num(d.size))}` : formatSize(num(d.done));

function checkLine(d: Download): string {
  const c = d.check;
  if (!c) return "";
  if (c.result === "mismatch") return `${c.algo ?? "Checksum"} doesn't match`;
  if (c.result === "failed") return c.error ? `Checksum check failed: ${c.error}` : "Checksum check failed";
  return "";
}

// The line under a row's name.
export function statusLine(d: Download): string {
  const error = typeof d.error === "string" ? d.error : "";
  const note = typeof d.note === "string" ? d.note : "";
  if (d.where) return "No match on YouTube Music";
  if (d.expired) return error || "Its link expired";
  switch (d.status) {
    case "error":
      return error || "Failed";
    case "pending":
      return "Choose where to save it";
    case "there":
      return `Already in the folder as ${d.there ?? ""}`;
    case "pausing":
      return "Pausing…";
    case "downloading": {
      const stage = typeof d.stage === "string" ? d.stage : "";
      if (stage) return num(d.stageOf) > 0 ? `${stage} ${Math.floor((num(d.stageDone) * 100) / num(d.stageOf))}%` : stage;
      if (note) return note;
      if (num(d.done) <= 0) return "Starting…";
      const parts = [pct(d), sizes(d)];
      if (num(d.speed) > 0) parts.push(`${formatSize(num(d.speed))}/s`);
      if (typeof d.eta === "number") parts.push(`${formatTime(d.eta)} left`);
      return parts.filter(Boolean).join(" · ");
    }
    case "paused":
      return [pct(d), num(d.done) > 0 ? sizes(d) : "", "Paused"].filter(Boolean).join(" · ");
    case "queued":
      return "Waiting its turn";
    case "removing":
      return "Removing…";
    case "done":
      if (d.gone) return "Gone from disk";
      return note || checkLine(d) || (num(d.size) > 0 ? formatSize(num(d.size)) : "Done");
    default:
      return note || d.status;
  }
}

// The download's state as the details pane names it: what the row's line says, except that a
// finished download is "Done" rather than its size, which the pane shows on a line of its own.
export function paneState(d: Download): string {
  if (d.status !== "done" || d.gone || d.where || d.expired) return statusLine(d);
  const note = typeof d.note === "string" ? d.note : "";
  return note || checkLine(d) || "Done";
}

export type Button =
  | "save" | "compare" | "skip" | "where" | "refresh" | "retry" | "startNow" | "pause"
  | "redownload" | "remove" | "open" | "reveal";

// The row's one set of buttons: the first state that applies decides.
export function buttons(d: Download): Button[] {
  if (d.status === "pending") return ["save"];
  if (d.status === "there") return ["compare", "skip"];
  if (d.where) return ["where"];
  if (d.expired) return ["refresh"];
  if (d.status === "error") return ["retry"];
  if (d.status === "queued") return ["startNow"];
  if (d.status === "downloading") return ["pause"];
  if (d.status === "done" && d.gone) return ["redownload", "remove"];
  if (d.status === "done") return ["open", "reveal", "remove"];
  return [];
}

// Whether a row also offers "Cancel and remove".
export function cancellable(d: Download): boolean {
  return d.status !== "done" && d.status !== "pending" && d.status !== "there";
}

// The watch button's text, or "" when the download has no watch state.
export function watchText(d: Download): string {
  if (!d.watch) return "";
  if (d.watch === "ready") return "Watch";
  return typeof d.watchIn === "number" ? `Watch in ${formatTime(d.watchIn)}` : "Watch soon";
}

// A row drags while it is active in its queue and no request for it runs.
export function draggable(d: Download, busy: boolean): boolean {
  return !busy && d.status !== "done" && d.status !== "pending" && d.status !== "removing";
}

export const dragType = "application/x-zorv-downloads";

// The ids a drop carries: the text entries of a JSON array, nothing for anything else.
export function dropIds(data: string): string[] {
  try {
    const v: unknown = JSON.parse(data);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

// A queue's order after a drop: its rows before the drop point, the dragged ones, then the rest.
// `before` is the row the drop lands before, "" for the end.
export function dropOrder(rows: string[], dragged: string[], before: string): string[] {
  const moving = new Set(dragged);
  const stay = rows.filter((id) => !moving.has(id));
  const at = before && !moving.has(before) ? stay.indexOf(before) : -1;
  const cut = at < 0 ? stay.length : at;
  return [...stay.slice(0, cut), ...dragged, ...stay.slice(cut)];
}

export type TextClass = "empty" | "link" | "several" | "search";

const address = /https?:\/\/\S+/gi;

// What a typed text is: more than one address is "several"; one address and nothing else a link.
export function textClass(text: string): TextClass {
  const t = text.trim();
  if (!t) return "empty";
  const found = t.match(address) ?? [];
  if (found.length > 1) return "several";
  if (found.length === 1 && /^https?:\/\/\S+$/i.test(t)) return "link";
  return "search";
}

// The clipboard's text as the add box takes it: several links as one line, one link as it is,
// anything else nothing.
export function fromClipboard(text: string): string {
  const found = (text ?? "").match(address) ?? [];
  if (found.length > 1) return found.join(" ");
  return textClass(text ?? "") === "link" ? text.trim() : "";
}

export interface Day {
  key: string;
  title: string;
  rows: Download[];
}

// Finished downloads grouped by the local day they finished, newest first.
export function historyDays(list: Download[], now: number): Day[] {
  const today = midnight(now);
  const yesterday = midnight(today - 12 * 3600 * 1000);
  const done = list.filter((d) => d.status === "done").sort((a, b) => finishedAt(b) - finishedAt(a));
  const out: Day[] = [];
  for (const d of done) {
    const day = midnight(finishedAt(d));
    const key = String(day);
    let group = out[out.length - 1];
    if (!group || group.key !== key) {
      const title = day === today ? "Today" : day === yesterday ? "Yesterday"
        : new Date(day).toLocaleDateString("en-US", { weekday: "long", month: "long", day: "numeric" });
      out.push((group = { key, title, rows: [] }));
    }
    group.rows.push(d);
  }
  return out;
}

// "~" for the home folder at the front of a path.
export function shortPath(path: string, home: string): string {
  if (!home || !path) return path;
  if (path === home) return "~";
  const sep = path[home.length];
  return path.startsWith(home) && (sep === "/" || sep === "\\") ? `~${path.slice(home.length)}` : path;
}

export interface Shown {
  heroes: Download[];
  sections: Section[];
}

// What the current view shows, in the order it shows it: History by day, the other download
// views as heroes then sections.
export function shown(st: State, now = Date.now()): Shown {
  const list = visible(st);
  if (st.view.value === "history") {
    return { heroes: [], sections: historyDays(list, now).map((d, i) => ({ key: i === 0 ? "history" : `day:${d.key}`, title: d.title, rows: d.rows })) };
  }
  const top = heroes(list);
  return { heroes: top, sections: sections(list, st.queues.value, st.filter.value, now, new Set(top.map((d) => d.id))) };
}

const kept = new WeakMap<State, ReadonlySignal<Shown>>();

// What the current view shows, kept between renders: worked out again only when a row is placed
// anew, or the view, filter, search, queues or day change; a change of progress leaves it be.
export function shownNow(st: State): Shown {
  let memo = kept.get(st);
  if (!memo) {
    const day = computed(() => midnight(st.minute.value));
    memo = computed(() => {
      void day.value;
      return shown(st);
    });
    kept.set(st, memo);
  }
  return memo.value;
}

// The rows in the order they are shown.
export function shownOrder(st: State): Download[] {
  const s = shownNow(st);
  return [...s.heroes, ...s.sections.flatMap((x) => x.rows)];
}
