// Classifying the answers that the browser saw: stream manifests, media files, caption files and
// answers that may be manifests in disguise. Pure functions over the request's facts.

export type Media = "hls" | "dash" | "video" | "audio" | "subtitles";

export interface Answer {
  url: string;
  status: number;
  type: string; // the browser's resource type: "media", "xmlhttprequest", "object", "other", ...
  headers: Record<string, string>; // response headers, names in lower case
}

export interface Classified {
  media?: Media; // a remembered entry of this kind
  filename?: string;
  size: number; // 0 when unknown
  mime: string;
  url: string; // the address to remember (captions of the big video site rewritten to SRT)
  sniff: boolean; // its text should be looked at (a stream manifest or a possible one)
}

const KiB = 1024;
const MiB = 1024 * KiB;

export const MEDIA_EXTENSIONS = [
  "mp4", "m4v", "webm", "mkv", "mov", "flv", "ogv", "3gp",
  "mp3", "m4a", "ogg", "opus", "flac", "wav",
];
const AUDIO_EXTENSIONS = new Set(["mp3", "m4a", "ogg", "opus", "flac", "wav"]);
export const CAPTION_EXTENSIONS = ["srt", "vtt", "webvtt", "ass", "ssa", "ttml"];
const CAPTION_TYPES = ["text/vtt", "application/x-subrip", "text/srt", "application/ttml+xml",
  "text/x-ssa", "text/x-ass"];

// Hosts of advertising and ad-video delivery whose answers are never the page's media.
const IGNORED_HOSTS = [
  /(^|\.)doubleclick\.net$/, /(^|\.)googlesyndication\.com$/, /(^|\.)googleadservices\.com$/,
  /(^|\.)imasdk\.googleapis\.com$/, /(^|\.)adnxs\.com$/, /(^|\.)moatads\.com$/,
  /(^|\.)2mdn\.net$/, /(^|\.)serving-sys\.com$/, /(^|\.)springserve\.com$/,
  /(^|\.)spotxchange\.com$/, /(^|\.)innovid\.com$/, /(^|\.)teads\.tv$/,
];
const SUBTITLE_SITE = /(^|\.)(opensubtitles\.(org|com)|subscene\.com|addic7ed\.com|podnapisi\.net)$/;

const FRAGMENT_EXT = /\.(ts|m4s|m4f|cmfv|cmfa|aac|key)$/i;
const FRAGMENT_NAME = /(^|[\/_.-])(seg|segment|frag|fragment|chunk|init)[-_.\d]*[^\/]*\.(mp4|m4a|webm)$/i;
const BYTE_RANGE_QUERY = /(^|[?&])(range|bytes|byterange)=/i;
const PLACEHOLDER = new Set(["index", "master", "playlist", "manifest", "video", "stream", "file",
  "download", "media", "audio", "chunklist", "play", "get"]);
const PLAIN_ASSET = /\.(js|mjs|css|png|jpe?g|gif|webp|avif|svg|ico|woff2?|ttf|otf|eot|ts|m4s|m4f|cmfv|cmfa|aac|key|vtt|srt|html?|php|aspx?)$/i;

export function header(a: Answer, name: string): string {
  return a.headers[name] ?? "";
}

export function extensionOf(path: string): string {
  const last = path.slice(path.lastIndexOf("/") + 1);
  const dot = last.lastIndexOf(".");
  return dot > 0 ? last.slice(dot + 1).toLowerCase() : "";
}

function knownSize(a: Answer): number {
  const range = /\/(\d+)\s*$/.exec(header(a, "content-range"));
  if (range) return Number(range[1]);
  const n = Number(header(a, "content-length"));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// A content type that says nothing about what the bytes are.
export function vagueType(mime: string): boolean {
  return mime === "" || mime === "application/octet-stream" || mime === "binary/octet-stream" ||
    mime === "application/binary" || mime === "application/x-download" ||
    mime === "application/force-download" || mime === "text/plain";
}

export function ignoredHost(host: string): boolean {
  return IGNORED_HOSTS.some((re) => re.test(host.toLowerCase()));
}

// The file name that a Content-Disposition value gives, or "".
export function dispositionName(value: string): string {
  const star = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(value);
  if (star) {
    try {
      return decodeURIComponent(star[2].trim());
    } catch {
      // fall through to the plain form
    }
  }
  const plain = /filename\s*=\s*("([^"]*)"|[^;]+)/i.exec(value);
  if (!plain) return "";
  return (plain[2] ?? plain[1]).trim();
}

// Whether the last part of an address is a name worth keeping: at least three letters, no more
// digits than letters, not a placeholder and not a hexadecimal or random-looking stem.
export function meaningfulName(last: string): boolean {
  let name = last;
  try {
    name = decodeURIComponent(last);
  } catch {
    // keep it as it came
  }
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const letters = (stem.match(/\p{L}/gu) ?? []).length;
  const digits = (stem.match(/\d/g) ?? []).length;
  if (letters < 3 || digits > letters) return false;
  if (PLACEHOLDER.has(stem.toLowerCase())) return false;
  if (/^[0-9a-f]{16,}$/i.test(stem.replace(/[-_]/g, ""))) return false;
  // A long run with no separators that mixes cases and digits is an identifier, not a title.
  if (stem.length >= 16 && !/[\s._-]/.test(stem) && /\d/.test(stem) && /[a-z]/.test(stem) &&
      /[A-Z]/.test(stem)) {
    return false;
  }
  return true;
}

function fileName(a: Answer, url: URL): string {
  const fromHeader = dispositionName(header(a, "content-disposition"));
  if (fromHeader) return fromHeader;
  const last = url.pathname.slice(url.pathname.lastIndexOf("/") + 1);
  if (!meaningfulName(last)) return "";
  try {
    return decodeURIComponent(last);
  } catch {
    return last;
  }
}

// What an answer is, or null when it is nothing to remember or look at.
export function classify(a: Answer): Classified | null {
  let url: URL;
  try {
    url = new URL(a.url);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  const mime = header(a, "content-type").split(";")[0].trim().toLowerCase();
  const size = knownSize(a);
  const path = url.pathname.toLowerCase();
  const ext = extensionOf(path);
  const base: Classified = { size, mime, url: a.url, sniff: false };
  const ok = a.status === 200 || a.status === 206;

  if (ok && !ignoredHost(url.hostname)) {
    if (mime.includes("mpegurl") || path.endsWith(".m3u8") || url.search.toLowerCase().includes("m3u8")) {
      return { ...base, media: "hls", sniff: true };
    }
    if (mime.includes("dash+xml") || path.endsWith(".mpd")) {
      return { ...base, media: "dash", sniff: true };
    }
    const mediaType = (mime.startsWith("video/") || mime.startsWith("audio/")) &&
      mime !== "video/mp2t" && !mime.includes("mpegurl") && !mime.includes("playlist");
    const mediaExt = MEDIA_EXTENSIONS.includes(ext) && vagueType(mime);
    if (mediaType || mediaExt) {
      const fragment = FRAGMENT_EXT.test(path) || FRAGMENT_NAME.test(path);
      if (fragment || BYTE_RANGE_QUERY.test(url.search.slice(1)) || (size > 0 && size < 200 * KiB)) {
        return null;
      }
      const audio = mime.startsWith("audio/") || (!mime.startsWith("video/") && AUDIO_EXTENSIONS.has(ext));
      const filename = fileName(a, url);
      return { ...base, media: audio ? "audio" : "video", ...(filename ? { filename } : {}) };
    }
  }

  if (ok && captionAnswer(url, mime, ext, size)) {
    let keep = a.url;
    if (/(^|\.)youtube\.com$/.test(url.hostname) && url.pathname === "/api/timedtext") {
      url.searchParams.set("fmt", "srt");
      keep = url.toString();
    }
    return { ...base, media: "subtitles", url: keep };
  }

  if (ok && (a.type === "xmlhttprequest" || a.type === "fetch") && vagueType(mime) &&
      (size === 0 || size <= MiB) && !PLAIN_ASSET.test(path) && !ignoredHost(url.hostname)) {
    return { ...base, sniff: true };
  }
  return null;
}

function captionAnswer(url: URL, mime: string, ext: string, size: number): boolean {
  if (mime === "text/html" || mime.includes("javascript") || mime === "text/css") return false;
  if (size > 0 && (size < KiB || size > 5 * MiB)) return false;
  const path = url.pathname.toLowerCase();
  // Pieces of segmented captions (an HLS caption playlist's segments).
  if (/(^|[\/_.-])(seg|segment|frag|fragment|chunk)[-_.]?\d+/.test(path)) return false;
  if (CAPTION_EXTENSIONS.includes(ext) || CAPTION_TYPES.includes(mime)) return true;
  const lang = url.searchParams.has("lang") || url.searchParams.has("tlang") ||
    url.searchParams.has("language");
  if (lang && /(caption|subtitle|timedtext|\/subs?\b)/.test(path)) return true;
  if (SUBTITLE_SITE.test(url.hostname) && /download/.test(path)) return true;
  return false;
}

// The key of an address: its origin and path, without the query.
export function entryKey(address: string): string {
  try {
    const u = new URL(address);
    return u.origin + u.pathname;
  } catch {
    return address;
  }
}
