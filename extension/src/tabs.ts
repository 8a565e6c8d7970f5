// What the extension found in each tab: media entries, caption files and the request headers sent
// for media addresses. Kept in the browser's session storage so a restarted background script
// finds it again; changes are written a short while after the last one.

import type { Media } from "./classify";
import type { ManifestInfo } from "./manifest";

export interface Entry {
  key: string;
  url: string;
  media: Media;
  kind: "ytdlp" | "http";
  mime: string;
  size: number;
  filename?: string;
  time: number;
  referer?: string;
  info?: ManifestInfo;
}

export type Headers = Record<string, string>;

export interface TabFindings {
  found: Entry[];
  captions: Entry[];
  sent: Record<string, Headers>; // address -> headers, in insertion order
  spotify?: unknown;
  tmdb?: string;
}

export const MAX_FOUND = 40;
export const MAX_CAPTIONS = 30;
export const MAX_SENT = 60;
export const WRITE_DELAY_MS = 500;

// The session storage the findings are written to.
export interface SessionArea {
  get(keys: string[] | null): Promise<Record<string, unknown>>;
  set(items: Record<string, unknown>): Promise<void>;
  remove(keys: string[]): Promise<void>;
}

const KEYS = ["found", "captions", "sent", "spotify", "tmdb"] as const;
type Key = (typeof KEYS)[number];

function storageKey(key: Key, tab: number): string {
  return `${key}:${tab}`;
}

export function wireKind(media: Media): "ytdlp" | "http" {
  return media === "hls" || media === "dash" ? "ytdlp" : "http";
}

export class Tabs {
  private tabs = new Map<number, TabFindings>();
  private dirty = new Map<number, Set<Key>>();
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private area: SessionArea) {}

  // Reads back what an earlier run of the background script kept.
  async load(): Promise<void> {
    const all = await this.area.get(null);
    for (const [name, value] of Object.entries(all)) {
      const m = /^(found|captions|sent|spotify|tmdb):(\d+)$/.exec(name);
      if (!m) continue;
      const t = this.get(Number(m[2]));
      (t as unknown as Record<string, unknown>)[m[1]] = value;
    }
  }

  get(tab: number): TabFindings {
    let t = this.tabs.get(tab);
    if (!t) {
      t = { found: [], captions: [], sent: {} };
      this.tabs.set(tab, t);
    }
    return t;
  }

  // Adds or refreshes a media or caption entry; the oldest goes when the list is full.
  remember(tab: number, entry: Entry): void {
    const t = this.get(tab);
    const list = entry.media === "subtitles" ? t.captions : t.found;
    const max = entry.media === "subtitles" ? MAX_CAPTIONS : MAX_FOUND;
    const at = list.findIndex((e) => e.key === entry.key);
    if (at >= 0) {
      const old = list[at];
      list[at] = { ...old, ...entry, time: old.time, info: entry.info ?? old.info };
    } else {
      list.push(entry);
      while (list.length > max) list.shift();
    }
    this.touch(tab, entry.media === "subtitles" ? "captions" : "found");
  }

  // Sets what a sniff found out about a stream entry.
  describe(tab: number, key: string, info: ManifestInfo): void {
    const t = this.get(tab);
    const e = t.found.find((x) => x.key === key);
    if (!e) return;
    e.info = info;
    this.touch(tab, "found");
  }

  drop(tab: number, key: string): void {
    const t = this.get(tab);
    const before = t.found.length;
    t.found = t.found.filter((e) => e.key !== key);
    if (t.found.length !== before) this.touch(tab, "found");
  }

  keepSent(tab: number, address: string, headers: Headers): void {
    const t = this.get(tab);
    delete t.sent[address];
    t.sent[address] = headers;
    const addresses = Object.keys(t.sent);
    for (let i = 0; i < addresses.length - MAX_SENT; i++) delete t.sent[addresses[i]];
    this.touch(tab, "sent");
  }

  setExtra(tab: number, key: "spotify" | "tmdb", value: unknown): void {
    const t = this.get(tab);
    (t as unknown as Record<string, unknown>)[key] = value;
    void this.area.set({ [storageKey(key, tab)]: value });
  }

  // A new top-level page: forget what the old one had (its Spotify session only when asked).
  reset(tab: number, keepSpotify: boolean): void {
    const old = this.get(tab);
    const fresh: TabFindings = { found: [], captions: [], sent: {} };
    if (keepSpotify && old.spotify !== undefined) fresh.spotify = old.spotify;
    this.tabs.set(tab, fresh);
    const gone = KEYS.filter((k) => k !== "spotify" || !keepSpotify).map((k) => storageKey(k, tab));
    this.pending(tab).clear();
    void this.area.remove(gone);
  }

  close(tab: number): void {
    this.tabs.delete(tab);
    this.dirty.delete(tab);
    void this.area.remove(KEYS.map((k) => storageKey(k, tab)));
  }

  tabIds(): number[] {
    return [...this.tabs.keys()];
  }

  private pending(tab: number): Set<Key> {
    let s = this.dirty.get(tab);
    if (!s) {
      s = new Set();
      this.dirty.set(tab, s);
    }
    return s;
  }

  private touch(tab: number, key: Key): void {
    this.pending(tab).add(key);
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), WRITE_DELAY_MS);
  }

  // Writes every changed list now.
  flush(): void {
    this.timer = undefined;
    const items: Record<string, unknown> = {};
    for (const [tab, keys] of this.dirty) {
      const t = this.tabs.get(tab);
      if (!t) continue;
      for (const k of keys) items[storageKey(k, tab)] = (t as unknown as Record<string, unknown>)[k];
    }
    this.dirty.clear();
    if (Object.keys(items).length > 0) void this.area.set(items);
  }
}
