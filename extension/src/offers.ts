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
  probe?: { supported?: boolean; title?: string; url?: string; choices?: Choice[] } | null;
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
  for (const e of o.streams.filter((x) => x.media === "video")) {
    const item: Item = { url: e.url, kind: "http", media: e.media, size: e.size, mime: e.mime, ...(e.filename ? { filename: e.filename } : {}) };
    rows.push(option("Video file", e.filename ?? e.mime, item, 0, e.size));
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
