// The list button on Spotify and Apple Music pages: its label follows the address.

export interface ListButton {
  label: string;
  follow: boolean; // "Subscribe" is offered (not for single songs)
}

export function listButton(address: string): ListButton | null {
  let u: URL;
  try {
    u = new URL(address);
  } catch {
    return null;
  }
  const path = u.pathname.replace(/\/intl-[a-z]{2}(?=\/)/, "");
  if (u.hostname === "open.spotify.com") {
    if (/^\/collection\/tracks\/?$/.test(path)) return { label: "Download Liked Songs", follow: true };
    if (/^\/playlist\/\w+/.test(path)) return { label: "Download playlist", follow: true };
    if (/^\/album\/\w+/.test(path)) return { label: "Download album", follow: true };
    if (/^\/track\/\w+/.test(path)) return { label: "Download song", follow: false };
    if (/^\/artist\/\w+/.test(path)) return { label: "Download top songs", follow: true };
    return null;
  }
  if (u.hostname === "music.apple.com") {
    const kind = /^\/[a-z]{2}\/(playlist|album|song|artist)\//.exec(path)?.[1];
    if (kind === "album" && u.searchParams.has("i")) return { label: "Download song", follow: false };
    if (kind === "playlist") return { label: "Download playlist", follow: true };
    if (kind === "album") return { label: "Download album", follow: true };
    if (kind === "song") return { label: "Download song", follow: false };
    if (kind === "artist") return { label: "Download top songs", follow: true };
  }
  return null;
}

// What the button says for 5 seconds after the program answered.
export function listOutcome(found: unknown, error?: string): string {
  if (error) return error.length > 80 ? error.slice(0, 80) : error;
  return found ? "" : "Zorv found nothing to download here";
}

// A page of one episode of a show whose list the program can read: a show id under a "tv",
// "series" or "show" path (with a season and an episode, or not), or a show site's episode page.
export function showPage(address: string): boolean {
  let u: URL;
  try {
    u = new URL(address);
  } catch {
    return false;
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return false;
  return /^(.*\/(?:tv|series|show))\/(\d+)(?:\/(\d+)\/(\d+))?\/?$/.test(u.pathname) ||
    /^\/([a-z0-9][a-z0-9-]*)\/ep-(\d+)-([0-9a-z]+)\/?$/.test(u.pathname);
}
