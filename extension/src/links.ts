// Links of a page made into a "links" request that stays well under the desktop program's 4 MiB
// line limit: at most 5000 links, texts cut to 200 characters, and fewer links when the request
// would still be too long.

export interface FoundLink {
  url: string;
  text: string;
  name: string;
}

export const MAX_LINKS = 5000;
export const MAX_TEXT = 200;
// Room left for the rest of the request (cookies, headers, page, title) under the 4 MiB line.
export const LINKS_BUDGET = 3 * 1024 * 1024;

export function cleanText(text: string): string {
  return text.replace(/\s+/g, " ").trim().slice(0, MAX_TEXT);
}

// The first mention of each http or https address, cleaned and capped.
export function collectLinks(raw: FoundLink[]): FoundLink[] {
  const seen = new Set<string>();
  const out: FoundLink[] = [];
  let bytes = 0;
  for (const l of raw) {
    if (out.length >= MAX_LINKS) break;
    let u: URL;
    try {
      u = new URL(l.url);
    } catch {
      continue;
    }
    if (u.protocol !== "http:" && u.protocol !== "https:") continue;
    if (seen.has(u.href)) continue;
    const link = { url: u.href, text: cleanText(l.text ?? ""), name: cleanText(l.name ?? "") };
    const size = new TextEncoder().encode(JSON.stringify(link)).length + 1;
    if (bytes + size > LINKS_BUDGET) break;
    bytes += size;
    seen.add(u.href);
    out.push(link);
  }
  return out;
}
