// Reading a page's title: a series episode as "Series S01E02 - Name", a film with its year, else
// the best plain title; characters that can't stand in a file name become spaces.

export interface PageFacts {
  title: string; // the document's title
  shareTitle?: string; // og:title and the like
  heading?: string; // the first h1
  mediaTitle?: string; // the media session's title
  structured?: unknown[]; // parsed ld+json objects
  url?: string;
}

interface Episode {
  series?: string;
  season?: number;
  episode?: number;
  name?: string;
  year?: string;
  movie?: string;
}

function words(s: string): Set<string> {
  return new Set((s.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? []).filter((w) => w.length > 1));
}

function sharesWord(a: string, b: string): boolean {
  const wa = words(a);
  for (const w of words(b)) if (wa.has(w)) return true;
  return false;
}

function textOf(v: unknown): string {
  if (typeof v === "string") return v.trim();
  if (v && typeof v === "object" && typeof (v as any).name === "string") return (v as any).name.trim();
  return "";
}

function numberOf(v: unknown): number | undefined {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && /^\d+$/.test(v.trim())) return Number(v);
  if (v && typeof v === "object") return numberOf((v as any).seasonNumber ?? (v as any).episodeNumber);
  return undefined;
}

function flatten(list: unknown[]): any[] {
  const out: any[] = [];
  const walk = (v: unknown) => {
    if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === "object") {
      out.push(v);
      if (Array.isArray((v as any)["@graph"])) walk((v as any)["@graph"]);
    }
  };
  walk(list);
  return out;
}

function fromStructured(list: unknown[]): Episode {
  const e: Episode = {};
  for (const o of flatten(list)) {
    const type = String(o["@type"] ?? "");
    if (/Episode/.test(type)) {
      e.name ??= textOf(o.name) || undefined;
      e.episode ??= numberOf(o.episodeNumber);
      const season = o.partOfSeason;
      if (season) e.season ??= numberOf(season.seasonNumber ?? season);
      const series = o.partOfSeries ?? season?.partOfSeries;
      if (series) e.series ??= textOf(series) || undefined;
    } else if (/TVSeries/.test(type)) {
      e.series ??= textOf(o.name) || undefined;
    } else if (/TVSeason/.test(type)) {
      e.season ??= numberOf(o.seasonNumber);
    } else if (/Movie/.test(type)) {
      e.movie ??= textOf(o.name) || undefined;
      const date = String(o.datePublished ?? o.dateCreated ?? "");
      const y = /\b(19|20)\d\d\b/.exec(date);
      if (y) e.year ??= y[0];
    }
  }
  return e;
}

// Season and episode numbers in a text: S01E02, "season 1 episode 2", 1x02.
export function seasonEpisode(text: string): { season: number; episode: number } | null {
  let m = /\bs(\d{1,2})\s*[._-]?\s*e(\d{1,4})\b/i.exec(text);
  if (!m) m = /\bseason\s*(\d{1,2})\b.*?\bepisode\s*(\d{1,4})\b/i.exec(text);
  if (!m) m = /\b(\d{1,2})x(\d{2,3})\b/.exec(text);
  return m ? { season: Number(m[1]), episode: Number(m[2]) } : null;
}

function fromAddress(url: string): { season: number; episode: number } | null {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return null;
  }
  const s = u.searchParams.get("season");
  const e = u.searchParams.get("episode");
  if (s && e && /^\d+$/.test(s) && /^\d+$/.test(e)) return { season: Number(s), episode: Number(e) };
  const path = decodeURIComponent(u.pathname);
  const fromText = seasonEpisode(path.replace(/[\/_-]/g, " "));
  if (fromText) return fromText;
  const m = /\/season[-_]?(\d{1,2})\/episode[-_]?(\d{1,4})\b/i.exec(path);
  return m ? { season: Number(m[1]), episode: Number(m[2]) } : null;
}

const pad = (n: number) => String(n).padStart(2, "0");

// Characters that can't be in a file name become spaces; runs of space collapse.
export function safeTitle(s: string): string {
  return s.replace(/[\\/:*?"<>|]/g, " ").replace(/\s+/g, " ").trim();
}

export function readTitle(f: PageFacts): string {
  const doc = (f.title ?? "").trim();
  const share = f.shareTitle && (!doc || sharesWord(doc, f.shareTitle)) ? f.shareTitle.trim() : "";
  const e = fromStructured(f.structured ?? []);
  const texts = [share, doc, f.heading ?? "", f.mediaTitle ?? ""].filter(Boolean);
  if (e.season === undefined || e.episode === undefined) {
    for (const t of texts) {
      const se = seasonEpisode(t);
      if (se) {
        e.season ??= se.season;
        e.episode ??= se.episode;
        break;
      }
    }
  }
  if ((e.season === undefined || e.episode === undefined) && f.url) {
    const se = fromAddress(f.url);
    if (se) {
      e.season ??= se.season;
      e.episode ??= se.episode;
    }
  }
  if (e.series && e.season !== undefined && e.episode !== undefined) {
    let out = `${e.series} S${pad(e.season)}E${pad(e.episode)}`;
    if (e.name && e.name !== e.series) out += ` - ${e.name}`;
    return safeTitle(out);
  }
  if (e.movie) return safeTitle(e.year ? `${e.movie} (${e.year})` : e.movie);
  return safeTitle(share || f.mediaTitle || doc || f.heading || "");
}

// The tab's title without a trailing part of up to 40 characters set off by a dash or a bar (such
// as the site's name).
export function withoutSiteName(title: string): string {
  const m = /^(.*\S)\s+[-|–—]\s+([^-|–—]{1,40})$/.exec(title.trim());
  return m ? m[1] : title.trim();
}
