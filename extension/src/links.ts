// Links of a page made into a "links" request that stays well under the desktop program's 4 MiB
// line limit: at most 5000 links, texts cut to 200 characters, and fewer links when the request
// would still be too long. Sizes are counted as the line reaches the desktop program: the browser
// helper writes "<", ">" and "&" as six-byte escapes, and U+2028 and U+2029 too.

export interface FoundLink {
  url: string;
  text: string;
  name: string;
}

export const MAX_LINKS = 5000;
export const MAX_TEXT = 200;
// Room left for the rest of the request (cookies, headers, page, title) under the 4 MiB line.
export const LINKS_BUDGET = 3 * 1024 * 1024;

// The longest "links" request sent: the desktop program's line limit with room to spare.
export const REQUEST_LIMIT = 4 * 1024 * 1024 - 64 * 1024;

const encoder = new TextEncoder();

// The bytes of v's JSON once the browser helper has written it on its line to the desktop program.
export function wireSize(v: unknown): number {
  const text = JSON.stringify(v);
  let escaped = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x3c || c === 0x3e || c === 0x26) escaped += 5;
    else if (c === 0x2028 || c === 0x2029) escaped += 3;
  }
  return encoder.encode(text).length + escaped;
}

// The request with as many of its links as keep it within REQUEST_LIMIT, the first ones kept.
export function fitLinksRequest<T extends { links: FoundLink[] }>(request: T): T {
  let size = wireSize(request);
  if (size <= REQUEST_LIMIT) return request;
  const links = request.links.slice();
  const sizes = links.map((l) => wireSize(l) + 1);
  while (links.length > 0 && size > REQUEST_LIMIT) {
    links.pop();
    size -= sizes[links.length];
  }
  return { ...request, links };
}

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
    const size = wireSize(link) + 1;
    if (bytes + size > LINKS_BUDGET) break;
    bytes += size;
    seen.add(u.href);
    out.push(link);
  }
  return out;
}
