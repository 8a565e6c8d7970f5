// Finding the checksum that a page shows next to a link, and the checksum files it links to.

const LENGTHS = [32, 40, 64, 96, 128];
const ALGO = /(sha-?512|sha-?384|sha-?256|sha-?1|md5)/gi;
export const MAX_TEXT = 4000;
export const MAX_FILES = 4;

// The checksum in the texts around a link, tried in order (the link's own attributes first, then
// its row, list item, and up to three levels of parents); "" when none stands out.
export function checksumNear(texts: string[], address: string): string {
  for (const text of texts) {
    if (!text || text.length > MAX_TEXT) continue;
    const found = checksumIn(text, address);
    if (found) return found;
  }
  return "";
}

export function checksumIn(text: string, address: string): string {
  const runs: { hex: string; algo: string }[] = [];
  const re = /(?<![0-9A-Fa-f])[0-9A-Fa-f]+(?![0-9A-Fa-f])/g;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const hex = m[0];
    if (!LENGTHS.includes(hex.length)) continue;
    if (/^\d+$/.test(hex) || /^[A-Fa-f]+$/.test(hex)) continue;
    if (address.toLowerCase().includes(hex.toLowerCase())) continue;
    const before = text.slice(Math.max(0, m.index - 30), m.index);
    const names = before.match(ALGO);
    const algo = names ? names[names.length - 1].toLowerCase().replace("-", "") : "";
    runs.push({ hex: hex.toLowerCase(), algo });
  }
  if (runs.length === 0) return "";
  const longest = Math.max(...runs.map((r) => r.hex.length));
  const ofLength = runs.filter((r) => r.hex.length === longest);
  const distinct = new Set(ofLength.map((r) => r.hex));
  if (distinct.size !== 1) return "";
  const r = ofLength[0];
  return r.algo ? `${r.algo}: ${r.hex}` : r.hex;
}

const CHECKSUM_FILE = /(\.(md5|sha1|sha256|sha384|sha512)(sum)?|\/(sha\d*sums?|md5sums?|checksums?)(\.[a-z0-9]+)?)$/i;

// The checksum files among a page's links, those naming the file first, at most four.
export function checksumFiles(links: string[], fileName: string): string[] {
  const seen = new Set<string>();
  const files: string[] = [];
  for (const href of links) {
    let u: URL;
    try {
      u = new URL(href);
    } catch {
      continue;
    }
    if (u.protocol !== "http:" && u.protocol !== "https:") continue;
    if (!CHECKSUM_FILE.test(u.pathname) || seen.has(u.href)) continue;
    seen.add(u.href);
    files.push(u.href);
  }
  const name = fileName.toLowerCase();
  const naming = (h: string) => (name && decodeURIComponent(h).toLowerCase().includes(name) ? 0 : 1);
  return files
    .map((h, i) => ({ h, i }))
    .sort((a, b) => naming(a.h) - naming(b.h) || a.i - b.i)
    .slice(0, MAX_FILES)
    .map((x) => x.h);
}
