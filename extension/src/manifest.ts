// Reading the text of a sniffed stream manifest: what kind of playlist it is, how long it lasts
// and whether it is live.

export type ManifestType = "master" | "media" | "audio" | "subtitles" | "dash";

export interface ManifestInfo {
  type: ManifestType;
  duration: number; // seconds, 0 when unknown
  live: boolean;
}

const AUDIO_SEGMENT = /\.(aac|m4a|mp3|ac3|ec3|eac3|opus|flac)$/i;
const CAPTION_SEGMENT = /\.(vtt|webvtt|srt|ttml)$/i;

// An ISO 8601 duration such as PT1H2M3.5S, in seconds; 0 when it doesn't parse.
export function isoDuration(text: string): number {
  const m = /^P(?:(\d+(?:\.\d+)?)D)?(?:T(?:(\d+(?:\.\d+)?)H)?(?:(\d+(?:\.\d+)?)M)?(?:(\d+(?:\.\d+)?)S)?)?$/.exec(text.trim());
  if (!m) return 0;
  const [d, h, min, s] = m.slice(1).map((v) => (v ? Number(v) : 0));
  return d * 86400 + h * 3600 + min * 60 + s;
}

function segmentPath(line: string): string {
  const q = line.search(/[?#]/);
  return q >= 0 ? line.slice(0, q) : line;
}

// What a sniffed text is: kind "hls" or "dash" as the desktop program told it.
export function readManifest(kind: string, text: string): ManifestInfo | null {
  if (kind === "dash") {
    const duration = /mediaPresentationDuration\s*=\s*"([^"]+)"/.exec(text);
    const live = /\btype\s*=\s*"dynamic"/.test(text);
    return { type: "dash", duration: duration ? Math.round(isoDuration(duration[1])) : 0, live };
  }
  if (kind !== "hls") return null;
  if (/#EXT-X-STREAM-INF/.test(text)) return { type: "master", duration: 0, live: false };
  let total = 0;
  const counts = { media: 0, audio: 0, subtitles: 0 };
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    const extinf = /^#EXTINF:\s*([\d.]+)/.exec(line);
    if (extinf) total += Number(extinf[1]);
    if (line === "" || line.startsWith("#")) continue;
    const path = segmentPath(line);
    if (CAPTION_SEGMENT.test(path)) counts.subtitles++;
    else if (AUDIO_SEGMENT.test(path)) counts.audio++;
    else counts.media++;
  }
  const segments = counts.media + counts.audio + counts.subtitles;
  let type: ManifestType = "media";
  if (counts.subtitles * 2 > segments) type = "subtitles";
  else if (counts.audio * 2 > segments) type = "audio";
  const ended = /#EXT-X-ENDLIST/.test(text) || /#EXT-X-PLAYLIST-TYPE:\s*VOD/i.test(text);
  return { type, duration: Math.round(total), live: !ended };
}
