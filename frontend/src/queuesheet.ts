// The queue sheet's form and its rules: ranges and defaults, clock times, the speed limit in
// KB/s or MB/s, and the queue record it saves.

import type * as api from "./api";
import type { Queue } from "./state";

export type Schedule = Partial<api.Schedule>;

export interface QueueRecord extends Omit<Queue, "schedule"> {
  schedule?: Schedule;
}

export interface SheetForm {
  id: string; // "" for a new queue
  name: string;
  naming: string;
  atOnce: string;
  scheduled: boolean;
  start: string;
  stop: string;
  days: boolean[]; // Sunday first
  retries: string;
  retryWait: string;
  limited: boolean;
  speed: string;
  unit: "KB" | "MB";
  whenDone: string;
}

export const whenDoneChoices: Array<[string, string]> = [["", "Nothing"], ["sleep", "Sleep"], ["shutdown", "Shut down"], ["quit", "Quit Zorv"]];

// A number in [lo, hi], rounded; unreadable text gives the default.
export function clampNumber(text: string, lo: number, hi: number, fallback: number): number {
  const t = text.trim();
  const n = t === "" ? NaN : Number(t);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

// A clock time "H:MM" or "HH:MM", hours below 24 and minutes below 60; null when it isn't one.
export function parseClock(text: string): { h: number; m: number } | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  return h < 24 && min < 60 ? { h, m: min } : null;
}

const unitBytes = { KB: 1024, MB: 1024 * 1024 };

// The speed limit as bytes per second: rounded and at least 1, or 0 for none.
export function speedBytes(limited: boolean, speed: string, unit: "KB" | "MB"): number {
  if (!limited) return 0;
  const n = Number(speed.trim());
  if (!Number.isFinite(n) || speed.trim() === "") return 0;
  return Math.max(1, Math.round(n * unitBytes[unit]));
}

export function formFromQueue(q: QueueRecord | null): SheetForm {
  const s = q?.schedule;
  const days = [0, 1, 2, 3, 4, 5, 6].map((d) => !s?.days?.length || s.days.includes(d));
  const limit = q?.speedLimit ?? 0;
  const mb = limit >= unitBytes.MB && limit % unitBytes.MB === 0;
  return {
    id: q?.id ?? "",
    name: q?.name ?? "",
    naming: q?.naming ?? "",
    atOnce: String(q?.atOnce ?? 2),
    scheduled: !!s?.on,
    start: s?.start || "02:00",
    stop: s?.stop ?? "",
    days,
    retries: String(q?.retries ?? 3),
    retryWait: String(q?.retryWait ?? 5),
    limited: limit > 0,
    speed: limit > 0 ? String(Math.round((limit / (mb ? unitBytes.MB : unitBytes.KB)) * 100) / 100) : "500",
    unit: mb ? "MB" : "KB",
    whenDone: q?.whenDone ?? "",
  };
}

// What keeps the sheet from saving, or "" when it can save.
export function sheetProblem(f: SheetForm): string {
  if (f.id !== "main" && !f.name.trim()) return "Give the queue a name.";
  if (f.scheduled) {
    if (!parseClock(f.start)) return "Write the start time as H:MM, such as 2:00 or 14:30.";
    if (f.stop.trim() && !parseClock(f.stop)) return "Write the stop time as H:MM, or leave it empty.";
    if (!f.days.some(Boolean)) return "Pick at least one day.";
  }
  return "";
}

// The queue record the sheet saves; `before` keeps the fields the sheet doesn't edit.
export function queueFromForm(f: SheetForm, before: QueueRecord | null): QueueRecord {
  const days = f.days.every(Boolean) ? [] : f.days.flatMap((on, d) => (on ? [d] : []));
  const schedule: Schedule = f.scheduled
    ? { on: true, start: f.start.trim(), ...(f.stop.trim() ? { stop: f.stop.trim() } : {}), ...(days.length ? { days } : {}) }
    : { ...(before?.schedule ?? {}), on: false };
  const out: QueueRecord = {
    ...(before ?? {}),
    id: f.id,
    name: f.id === "main" ? (before?.name ?? "Main") : f.name.trim(),
    atOnce: clampNumber(f.atOnce, 1, 10, 2),
    schedule,
    speedLimit: speedBytes(f.limited, f.speed, f.unit),
    whenDone: f.whenDone,
    naming: f.naming,
    retries: clampNumber(f.retries, 0, 20, 3),
    retryWait: clampNumber(f.retryWait, 0, 300, 5),
  };
  delete out.running;
  return out;
}

const weekdays = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

// The schedule's summary line.
export function scheduleSummary(f: SheetForm, now: Date): string {
  const start = parseClock(f.start);
  if (!start) return "";
  let when = "";
  for (let ahead = 0; ahead < 8; ahead++) {
    const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() + ahead, start.h, start.m);
    if (!f.days[day.getDay()] || day.getTime() <= now.getTime()) continue;
    when = ahead === 0 ? "today" : ahead === 1 ? "tomorrow" : `on ${weekdays[day.getDay()]}`;
    break;
  }
  const first = `Starts at ${f.start.trim()}${when ? ` ${when}` : ""}.`;
  const stop = parseClock(f.stop);
  return stop ? `${first} Whatever is left at ${f.stop.trim()} waits until next time.` : `${first} It runs until everything in it is downloaded.`;
}

// A countdown's time left as minutes and seconds.
export function countdownLeft(at: string, now: number): string {
  const t = Date.parse(at);
  const s = Number.isFinite(t) ? Math.max(0, Math.ceil((t - now) / 1000)) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// Swaps a queue with its neighbour; Main stays first. Null when it can't move that way.
export function moveQueue(ids: string[], id: string, step: -1 | 1): string[] | null {
  const at = ids.indexOf(id);
  const to = at + step;
  if (id === "main" || at < 0 || to < 1 || to >= ids.length) return null;
  const next = [...ids];
  [next[at], next[to]] = [next[to]!, next[at]!];
  return next;
}
