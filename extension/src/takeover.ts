// Which of the browser's own downloads the extension takes over.

const MiB = 1024 * 1024;
export const TAKE_EXTENSIONS = [
  "3gp", "7z", "aac", "apk", "avi", "bin", "bz2", "deb", "dmg", "exe", "flac", "flv", "gz", "img",
  "iso", "m4a", "m4v", "mkv", "mov", "mp3", "mp4", "mpeg", "mpg", "msi", "ogg", "ogv", "opus", "pdf",
  "rar", "rpm", "tar", "tgz", "wav", "webm", "wma", "wmv", "xz", "zip", "zst", "appimage",
];
export const SKIP_GRACE_MS = 5000;
export const HANDED_BACK_MS = 60000;
export const FORM_POST_MS = 60000;
export const NAME_WAIT_MS = 2500;
export const NAME_POLL_MS = 150;

// Whether a download of this name and size is worth taking over (a look must still agree).
export function worthTaking(name: string, size: number): boolean {
  const m = /\.([A-Za-z0-9]+)$/.exec(name);
  if (m && TAKE_EXTENSIONS.includes(m[1].toLowerCase())) return true;
  return size >= 10 * MiB;
}

// What the extension remembers to leave downloads to the browser.
export class LeaveAlone {
  private keyDown = false;
  private keyUpAt = -Infinity;
  private handedBack = new Map<string, number>();
  private posted = new Map<string, number>();
  private own = new Set<number>();

  skipKey(down: boolean, now: number): void {
    if (this.keyDown && !down) this.keyUpAt = now;
    this.keyDown = down;
  }
  handBack(url: string, now: number): void {
    this.handedBack.set(url, now);
  }
  formPosted(url: string, now: number): void {
    this.posted.set(url, now);
  }
  ours(downloadId: number): void {
    this.own.add(downloadId);
  }

  // Whether the browser keeps this download without the extension looking at it.
  leaves(d: { id: number; url: string; finalUrl?: string }, now: number): boolean {
    if (this.keyDown || now - this.keyUpAt < SKIP_GRACE_MS) return true;
    if (this.own.has(d.id)) return true;
    for (const url of [d.url, d.finalUrl]) {
      if (!url) continue;
      const back = this.handedBack.get(url);
      if (back !== undefined && now - back < HANDED_BACK_MS) return true;
      const post = this.posted.get(url);
      if (post !== undefined && now - post < FORM_POST_MS) return true;
    }
    return false;
  }
}
