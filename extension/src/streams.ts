// Choosing the stream that a resolve answers with, among the media entries found in a tab.

import type { Entry } from "./tabs";

const MiB = 1024 * 1024;
// An HLS media playlist must stay the choice this long: a master playlist may still come.
export const SETTLE_MS = 2500;

function usable(e: Entry): boolean {
  if (e.media !== "hls" && e.media !== "dash") return false;
  const info = e.info;
  if (!info) return e.media === "dash";
  return info.type !== "subtitles" && info.type !== "audio" && !info.live;
}

// The stream to take at once, or a media playlist to wait on, or a large video file.
export function bestStream(entries: Entry[]): { entry: Entry; settle: boolean } | null {
  const streams = entries.filter(usable);
  const atOnce = streams.find((e) => e.media === "dash" || e.info?.type === "master");
  if (atOnce) return { entry: atOnce, settle: false };
  if (streams.length > 0) {
    const longest = streams.reduce((a, b) => ((b.info?.duration ?? 0) > (a.info?.duration ?? 0) ? b : a));
    return { entry: longest, settle: true };
  }
  const file = entries.find((e) => e.media === "video" && e.size >= 20 * MiB);
  return file ? { entry: file, settle: false } : null;
}

// Keeps the choice over the looks at a tab; a media playlist is given only once it has been the
// choice for SETTLE_MS.
export class StreamChooser {
  private key = "";
  private since = 0;

  pick(entries: Entry[], now: number): Entry | null {
    const best = bestStream(entries);
    if (!best) {
      this.key = "";
      return null;
    }
    if (!best.settle) return best.entry;
    if (best.entry.key !== this.key) {
      this.key = best.entry.key;
      this.since = now;
    }
    return now - this.since >= SETTLE_MS ? best.entry : null;
  }
}
