// How the page writes sizes, times and counts, and which category a file belongs to.

const units = ["B", "KB", "MB", "GB", "TB"];

// Rounds half to even, so 2.5 gives 2 and 3.5 gives 4.
export function roundEven(x: number): number {
  const r = Math.round(x);
  return Math.abs(x % 1) === 0.5 && r % 2 !== 0 ? r - 1 : r;
}

// A size in 1,024 steps: bytes and kilobytes whole, one decimal below 10 from megabytes up.
export function formatSize(bytes: number): string {
  let n = Math.max(0, bytes);
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  if (i >= 2 && n < 10) {
    const t = roundEven(n * 10) / 10;
    if (t < 10) return `${t.toFixed(1)} ${units[i]}`;
  }
  return `${roundEven(n)} ${units[i]}`;
}

// A time in seconds: "42 s", "3 min 7 s", "2 h 5 min".
export function formatTime(seconds: number): string {
  const t = Math.max(0, Math.round(seconds));
  if (t < 60) return `${t} s`;
  if (t < 3600) return `${Math.floor(t / 60)} min ${t % 60} s`;
  return `${Math.floor(t / 3600)} h ${Math.floor((t % 3600) / 60)} min`;
}

// A badge count: thousands as "k", with one decimal below 10k.
export function formatCount(n: number): string {
  if (n < 1000) return String(n);
  if (n < 10000) {
    const k = Math.floor(n / 100) / 10;
    return `${Number.isInteger(k) ? k.toFixed(0) : k.toFixed(1)}k`;
  }
  return `${Math.floor(n / 1000)}k`;
}

export type Category = "video" | "music" | "archives" | "programs" | "documents" | "other";

export interface CategoryLook {
  label: string;
  tile: string;
  ink: string;
}

export const categories: Record<Category, CategoryLook> = {
  video: { label: "Video", tile: "#2a1a14", ink: "#ff9a6e" },
  music: { label: "Music", tile: "#231a33", ink: "#c79bff" },
  archives: { label: "Archives", tile: "#2b2412", ink: "#f5c45e" },
  programs: { label: "Programs", tile: "#10282a", ink: "#55d6c4" },
  documents: { label: "Documents", tile: "#16223a", ink: "#8ab9ff" },
  other: { label: "Other", tile: "#22252a", ink: "#b8bec6" },
};

const byExtension: Array<[Category, string[]]> = [
  ["music", ["mp3", "m4a", "ogg", "opus", "flac", "wav", "aac", "wma"]],
  ["video", ["mp4", "mkv", "webm", "mov", "avi", "flv", "m4v", "3gp", "ts", "wmv", "ogv", "mpg", "mpeg"]],
  ["archives", ["zip", "rar", "7z", "tar", "gz", "xz", "zst", "bz2", "tgz", "iso"]],
  ["programs", ["exe", "msi", "deb", "rpm", "apk", "appimage", "dmg", "bin", "run", "sh", "flatpak"]],
  ["documents", ["pdf", "epub", "doc", "docx", "odt", "txt", "md", "xls", "xlsx", "ppt", "pptx", "csv"]],
];

// The extension: after the last dot, one to five letters or digits, in small letters.
export function extensionOf(name: string): string {
  const m = /\.([A-Za-z0-9]{1,5})$/.exec(name);
  return m ? m[1]!.toLowerCase() : "";
}

// A file's category: music by the label or extension first, then video (by extension or a stream
// download), then the other groups by extension.
export function categoryOf(name: string, label = "", kind = ""): Category {
  const ext = extensionOf(name);
  if (/audio|mp3|m4a/i.test(label)) return "music";
  for (const [cat, exts] of byExtension) {
    if (exts.includes(ext)) return cat;
    if (cat === "video" && kind === "stream") return "video";
  }
  return "other";
}
