// The rows of the card: what the page offers, made from the probe result of the page and the
// streams and files the tab found.

import type { Entry } from "./tabs";

export interface Choice {
  label: string;
  detail?: string;
  format: string;
  sort?: string;
  size?: number;
  height?: number;
  audioOnly?: boolean;
  audio?: string;
}

export interface Item {
  url: string;
  kind: "ytdlp" | "http";
  media?: string;
  format?: string;
  sort?: string;
  audio?: string;
  size?: number;
  label?: string;
  title?: string;
  filename?: string;
  mime?: string;
  siteTitle?: boolean;
}

export interface Option {
  label: string;
  detail: string;
  item: Item;
  height: number;
  size: number;
  key: string;
  best: boolean;
  name: string;
}

export const STANDARD_HEIGHTS = [144, 240, 360, 480, 540, 720, 1080, 1440, 2160, 4320];

// A measured height rounded to a standard one within 4 %, else as it is.
export function standardHeight(h: number): number {
  for (const s of STANDARD_HEIGHTS) if (Math.abs(h - s) <= s * 0.04) return s;
  return Math.round(h);
}

export function qualityName(height: number): string {
  if (height >= 2160) return "4K";
  if (height >= 1440) return "QHD";
  if (height >= 1080) return "Full HD";
  if (height >= 720) return "HD";
  return "SD";
}

export function sizeText(bytes: number): string {
  if (!(bytes > 0)) return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  return `~${v >= 100 || u === 0 ? Math.round(v) : v.toFixed(1)} ${units[u]}`;
}

function keyOf(item: Item): string {
  return [item.url, item.format ?? "", item.audio ?? "", item.label ?? ""].join("|");
}

export interface Offers {
  probe?: { supported?: boolean; title?: string; url?: string; choices?: Choice[]; subtitles?: { code: string; name: string; auto?: boolean }[]; duration?: number } | null;
  streams: Entry[]; // the tab's stream and media entries
  streamChoices?: Record<string, Choice[]>; // probed choices of a stream, by entry key
  playingHeight?: number; // the playing video's height
}

// The video rows: highest first, one row a height.
export function videoRows(o: Offers, page: string): Option[] {
  const rows: Option[] = [];
  const probe = o.probe?.supported ? o.probe : null;
  for (const c of probe?.choices ?? []) {
    if (c.audioOnly) continue;
    const item: Item = { url: probe!.url || page, kind: "ytdlp", format: c.format, sort: c.sort, size: c.size, label: c.label, title: probe!.title, siteTitle: true };
    rows.push(option(c.label, c.detail ?? "", item, c.height ?? 0, c.size ?? 0));
  }
  const streams = o.streams.filter((e) => (e.media === "hls" || e.media === "dash") && e.info?.type !== "subtitles" && e.info?.type !== "audio");
  const long = streams.some((e) => (e.info?.duration ?? 0) >= 600);
  for (const e of streams) {
    if (long && (e.info?.duration ?? 0) > 0 && (e.info?.duration ?? 0) < 180) continue;
    const choices = o.streamChoices?.[e.key];
    if (choices && choices.length > 0) {
      for (const c of choices) {
        if (c.audioOnly) continue;
        const item: Item = { url: e.url, kind: "ytdlp", media: e.media, format: c.format, sort: c.sort, size: c.size, label: c.label };
        rows.push(option(c.label, c.detail ?? "", item, c.height ?? 0, c.size ?? 0));
      }
      continue;
    }
    const lone = streams.length === 1 && o.playingHeight ? standardHeight(o.playingHeight) : 0;
    const item: Item = { url: e.url, kind: "ytdlp", media: e.media, label: lone ? `${lone}p` : "Stream" };
    rows.push(option(lone ? `${lone}p` : "Stream", choices ? "best quality" : "finding qualities…", item, lone, 0));
  }
  rows.sort((a, b) => b.height - a.height || b.size - a.size);
  const seen = new Set<number>();
  const out = rows.filter((r) => r.height === 0 || (seen.has(r.height) ? false : (seen.add(r.height), true)));
  if (out.length > 0) out[0].best = true;
  return out;
}

function option(label: string, detail: string, item: Item, height: number, size: number): Option {
  const parts = [detail, sizeText(size)].filter(Boolean);
  return { label, detail: parts.join(" · "), item, height, size, key: keyOf(item), best: false, name: height ? qualityName(height) : "" };
}

// The sound rows: one per container and sound format.
export function soundRows(o: Offers, page: string): Option[] {
  const probe = o.probe?.supported ? o.probe : null;
  const seen = new Set<string>();
  const rows: Option[] = [];
  for (const c of probe?.choices ?? []) {
    if (!c.audioOnly) continue;
    const key = `${c.label}|${c.audio ?? ""}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const item: Item = { url: probe!.url || page, kind: "ytdlp", format: c.format, sort: c.sort, audio: c.audio, size: c.size, label: c.label, title: probe!.title, siteTitle: true };
    rows.push(option(c.audio ? c.audio.toUpperCase() : c.label, c.detail ?? "", item, 0, c.size ?? 0));
  }
  return rows;
}

// "The page's other files": media files found on the page, downloaded as plain files.
export function fileRows(o: Offers): Option[] {
  return o.streams
    .filter((e) => e.media === "video" || e.media === "audio")
    .map((e) => {
      const name = e.filename ?? decodeURIComponent(new URL(e.url).pathname.split("/").pop() ?? "");
      const item: Item = { url: e.url, kind: "http", media: e.media, size: e.size, mime: e.mime, ...(e.filename ? { filename: e.filename } : {}) };
      return option(name || (e.media === "audio" ? "Sound file" : "Video file"), e.mime, item, 0, e.size);
    });
}

export interface Language {
  code: string; // primary language, lower case
  name: string;
  auto: boolean;
  url?: string; // a caption file of the page
  score: number;
}

export interface CaptionSource {
  code: string;
  name?: string;
  auto?: boolean;
  url?: string;
  showing?: boolean; // a text track the video shows now
  hasText?: boolean;
}

const NAMES: Record<string, string> = {
  en: "English", de: "German", fr: "French", es: "Spanish", it: "Italian", pt: "Portuguese", nl: "Dutch",
  ru: "Russian", ja: "Japanese", ko: "Korean", zh: "Chinese", ar: "Arabic", pl: "Polish", tr: "Turkish",
  sv: "Swedish", da: "Danish", fi: "Finnish", no: "Norwegian", cs: "Czech", hu: "Hungarian", el: "Greek",
  he: "Hebrew", hi: "Hindi", uk: "Ukrainian", ro: "Romanian", id: "Indonesian", vi: "Vietnamese", th: "Thai",
};

function primary(code: string): string {
  return code.toLowerCase().split(/[-_]/)[0];
}

// One caption language per primary language, from the best-scoring source: a showing track, then
// one with text, a known language, an address, and not automatic or named like a file. English
// first, the others by name.
export function captionLanguages(sources: CaptionSource[]): Language[] {
  const best = new Map<string, Language>();
  for (const src of sources) {
    const code = primary(src.code ?? "");
    if (!/^[a-z]{2,3}$/.test(code)) continue;
    const known = code in NAMES;
    const fileLike = /\.(srt|vtt|ass|ssa|ttml)$/i.test(src.name ?? "");
    const score = (src.showing ? 32 : 0) + (src.hasText ? 16 : 0) + (known ? 8 : 0) + (src.url ? 4 : 0) +
      (src.auto ? 0 : 2) + (fileLike ? 0 : 1);
    const name = known ? NAMES[code] : (src.name && !fileLike ? src.name : code);
    const lang: Language = { code, name, auto: Boolean(src.auto), score, ...(src.url ? { url: src.url } : {}) };
    const had = best.get(code);
    if (!had || score > had.score) best.set(code, lang);
  }
  return [...best.values()].sort((a, b) => (a.code === "en" ? -1 : b.code === "en" ? 1 : a.name.localeCompare(b.name)));
}

// What a "have" answer says of a row.
export function haveMark(d: { status?: string } | null | undefined): string {
  if (!d) return "";
  switch (d.status) {
    case "done":
    case "there":
      return "You have this";
    case "error":
      return "Failed in Zorv";
    case "downloading":
      return "Downloading";
    default:
      return "In Zorv";
  }
}

// A clip's expected size: the size times the clip's share of the length.
export function clipSize(size: number, length: number, from: number, to: number): number {
  if (!(size > 0) || !(length > 0) || !(to > from)) return 0;
  return Math.round((size * (to - from)) / length);
}

// The clip a card starts with: 30 seconds from the current moment, or the whole length when shorter.
export function firstClip(now: number, length: number): { from: number; to: number } {
  if (length <= 30) return { from: 0, to: length };
  const from = Math.min(Math.max(0, now), length - 30);
  return { from, to: from + 30 };
}

// Minutes, seconds and tenths: 1:05.3.
export function moment(seconds: number): string {
  const tenths = Math.round(seconds * 10);
  const m = Math.floor(tenths / 600);
  const s = (tenths % 600) / 10;
  return `${m}:${s < 10 ? "0" : ""}${s.toFixed(1)}`;
}
