// The save and move window's rules that need no page: how a stream's name is split from the
// media extension it will get, and the texts of a clash.

import type { Download } from "./state";

const mediaExtensions = [".mp4", ".mkv", ".webm", ".m4a", ".mp3", ".opus", ".ogg"];

export interface NameParts {
  base: string; // what the name field edits
  ext: string; // shown apart, not edited; "" when the whole name is edited
}

// A stream download's name without its media extension, and the extension shown beside it: when
// moving the file's own, else by the quality's label (mp3, then audio or m4a, else mp4). Other
// downloads edit their whole name.
export function nameParts(d: Pick<Download, "name" | "kind" | "label">, moving: boolean): NameParts {
  const name = d.name ?? "";
  if (d.kind !== "stream") return { base: name, ext: "" };
  const lower = name.toLowerCase();
  const own = mediaExtensions.find((e) => lower.endsWith(e)) ?? "";
  const base = own ? name.slice(0, name.length - own.length) : name;
  if (moving) return { base, ext: own ? name.slice(name.length - own.length) : "" };
  const label = (d.label ?? "").toLowerCase();
  const ext = label.includes("mp3") ? ".mp3" : label.includes("audio") || label.includes("m4a") ? ".m4a" : ".mp4";
  return { base, ext };
}

// Where the selection ends in the name field: before the name's extension (a last dot and one to
// five letters or digits), or at its end when the field holds no extension: a stream's is shown
// apart, and "Mr. Robot" has none.
export function selectionEnd(base: string, extApart: boolean): number {
  if (extApart) return base.length;
  const ext = /\.[A-Za-z0-9]{1,5}$/.exec(base);
  return ext && ext.index > 0 ? ext.index : base.length;
}

export interface Clash {
  existing?: string;
  inUse?: boolean;
  keepBoth?: string;
}

// The mark under the name field for a clash.
export function clashMark(c: Clash): string {
  return c.inUse ? "Another download in Zorv is saving to this name" : `“${c.existing ?? ""}” is already in this folder; you'll be asked before it's replaced`;
}

// The question's title when saving meets a clash.
export function clashQuestion(c: Clash): string {
  return c.inUse ? `“${c.existing ?? ""}” is taken` : `Replace “${c.existing ?? ""}”?`;
}

export interface ScheduleLike {
  on?: boolean;
  start?: string;
}

// The note under a stopped queue's buttons.
export function waitsNote(q: { name: string; schedule?: ScheduleLike }): string {
  if (q.schedule?.on && q.schedule.start) return `${q.name} starts at ${q.schedule.start}; this one waits for it.`;
  return `${q.name} is stopped: this one waits until you start it.`;
}
