// The page script: the download button on videos, the card of choices, file-link takeover, the
// skip key, the notes the background script shows, and answers to its questions about the page.
// Its controls live in a closed shadow tree on a layer above the page. It acts only on events the
// user made (isTrusted): a page can't press its buttons or make it take a link.

import { api, isWebAddress } from "./browser";
import { checksumFiles, checksumNear } from "./checksums";
import { listButton, listOutcome } from "./lists";
import { captionLanguages, clipSize, fileRows, firstClip, haveMark, moment, soundRows, videoRows,
  type CaptionSource, type Language, type Option } from "./offers";
import { readTitle } from "./title";

const FILE_EXT = /\.(7z|apk|appimage|avi|bin|bz2|deb|dmg|exe|flv|gz|img|iso|msi|rar|rpm|tar|tgz|wma|wmv|xz|zip|zst)$/i;
const STALE = "Zorv was updated. Reload this page to use it.";
const NO_ANSWER = "Zorv's extension didn't answer";

const g = globalThis as any;
const instance = Symbol.for("zorv.page");
if (g[instance]) g[instance]();
let alive = true;
const cleanups: (() => void)[] = [];
g[instance] = () => {
  alive = false;
  for (const c of cleanups.splice(0)) c();
};
// Whether this copy still serves the page: the background script asks before it puts a fresh copy
// into a page that was open when it started, so that its restarts leave a working copy alone.
g[Symbol.for("zorv.page.live")] = () => alive && Boolean(api?.runtime?.id);

function listen(target: EventTarget, type: string, fn: (e: any) => void, capture = true): void {
  target.addEventListener(type, fn, capture);
  cleanups.push(() => target.removeEventListener(type, fn, capture));
}

// A command to the background script.
async function cmd<T = any>(message: Record<string, unknown>): Promise<T> {
  if (!alive || !api?.runtime?.id) throw new Error(STALE);
  let reply: any;
  try {
    reply = await api.runtime.sendMessage(message);
  } catch (err) {
    if (/context invalidated|Receiving end/i.test(String(err))) throw new Error(STALE);
    throw err;
  }
  if (!reply) throw new Error(NO_ANSWER);
  if (!reply.ok) throw new Error(reply.error);
  return reply.value as T;
}

// ---- the page's title, feeds and checksums ----

function pageFacts() {
  const meta = (sel: string) => document.querySelector<HTMLMetaElement>(sel)?.content ?? "";
  const structured: unknown[] = [];
  document.querySelectorAll('script[type="application/ld+json"]').forEach((s) => {
    try {
      structured.push(JSON.parse(s.textContent ?? ""));
    } catch {
      // not JSON
    }
  });
  return {
    title: document.title,
    shareTitle: meta('meta[property="og:title"]') || meta('meta[name="twitter:title"]'),
    heading: document.querySelector("h1")?.textContent?.trim() ?? "",
    mediaTitle: (navigator as any).mediaSession?.metadata?.title ?? "",
    structured,
    url: location.href,
  };
}

function feeds(): string[] {
  const out: string[] = [];
  document.querySelectorAll<HTMLLinkElement>('link[rel~="alternate"]').forEach((l) => {
    if (/(rss|atom)\+xml/i.test(l.type) && isWebAddress(l.href) && !out.includes(l.href)) out.push(l.href);
  });
  return out.slice(0, 6);
}

function checksumsFor(address: string): { checksum: string; files: string[] } {
  const links = [...document.querySelectorAll<HTMLAnchorElement>("a[href]")];
  const link = links.find((a) => a.href === address);
  const texts: string[] = [];
  if (link) {
    texts.push([...link.attributes].filter((a) => a.name.startsWith("data-")).map((a) => a.value).join(" ") + " " + (link.title ?? ""));
    const row = link.closest("tr");
    if (row) texts.push(row.textContent ?? "", (row.nextElementSibling?.textContent ?? ""));
    const li = link.closest("li, dd, dt");
    if (li) texts.push(li.textContent ?? "");
    let p: Element | null = link.parentElement;
    for (let i = 0; i < 3 && p; i++, p = p.parentElement) texts.push(p.textContent ?? "");
  }
  const name = decodeURIComponent(new URL(address, location.href).pathname.split("/").pop() ?? "");
  return { checksum: checksumNear(texts, address), files: checksumFiles(links.map((a) => a.href), name) };
}

api.runtime.onMessage.addListener((m: any, _sender: unknown, respond: (r: unknown) => void) => {
  if (!alive || !m) return false;
  if (m.cmd === "title") respond(readTitle(pageFacts()));
  else if (m.cmd === "feeds") respond(feeds());
  else if (m.cmd === "checksums") respond(checksumsFor(String(m.url)));
  else if (m.cmd === "note" && window === window.top) showNote(String(m.text ?? ""), Boolean(m.done), Boolean(m.pause));
  else return false;
  return false;
});

// ---- the layer and its shadow tree ----

const layer = document.createElement("zorv-layer");
const root = layer.attachShadow({ mode: "closed" });
layer.style.cssText = "all:initial;position:fixed;inset:0;pointer-events:none;z-index:2147483647";
root.innerHTML = `<style>
.zb{position:fixed;display:none;pointer-events:auto;font:13px system-ui,sans-serif;background:#1b1f24;color:#fff;border-radius:6px;box-shadow:0 2px 8px #0008;align-items:center}
.zb button{all:unset;cursor:pointer;padding:6px 10px;color:#fff}
.zb button:hover{background:#fff2}
.zb .handle{cursor:grab;padding:6px 4px;color:#fff8;user-select:none;touch-action:none}
.card{position:fixed;display:none;width:352px;pointer-events:auto;font:13px system-ui,sans-serif;background:#fff;color:#111;border-radius:8px;box-shadow:0 4px 16px #0006;padding:10px}
.card .row{padding:4px;cursor:pointer;border-radius:4px}.card .row.on{background:#e3f2fd}
.note{position:fixed;top:12px;left:50%;transform:translateX(-50%);pointer-events:auto;background:#1b1f24;color:#fff;border-radius:16px;padding:6px 12px;font:13px system-ui,sans-serif;display:none}
</style>
<div class="zb" part="button"><span class="handle" title="Drag to move; double-click to put back">⋮</span><button class="go" title="Download now">Download</button><button class="more" title="Quality, captions, a clip…">▾</button><button class="x" title="Hide download button">✕</button></div>
<div class="card"><div class="title"></div><div class="saves"></div><div class="list"><span class="listText"></span> <button class="listOpen">Download playlist…</button> <button class="listFollow">Subscribe</button></div><div class="rows"></div>
<div class="lyrics">Lyrics <select class="ly"><option value="">In the file</option><option value="lrc">Separate .lrc</option><option value="off">Off</option></select></div>
<div class="caps">Captions <select class="cap"></select> <input class="find" placeholder="Find a language"> <span class="nolang"></span>
<label><input type="checkbox" class="side"> Separate .srt file next to the video</label></div>
<div class="clip"><label><input type="radio" name="clip" class="whole" checked> Whole video</label> <label><input type="radio" name="clip" class="part"> Clip</label>
<input class="from" size="7"> – <input class="to" size="7"></div>
<button class="dl">Download</button> <button class="app">Open Zorv</button></div>
<div class="note"><span class="text"></span> <button class="close">✕</button></div>`;
const bar = root.querySelector<HTMLDivElement>(".zb")!;
const go = root.querySelector<HTMLButtonElement>(".go")!;
const more = root.querySelector<HTMLButtonElement>(".more")!;
const hideAll = root.querySelector<HTMLButtonElement>(".x")!;
const card = root.querySelector<HTMLDivElement>(".card")!;
const note = root.querySelector<HTMLDivElement>(".note")!;

function mount(): void {
  if (!layer.isConnected) (document.documentElement ?? document).appendChild(layer);
}
cleanups.push(() => layer.remove());

// ---- the button on videos ----

let hidden = false;
let target: HTMLMediaElement | null = null;
let hideTimer: ReturnType<typeof setTimeout> | undefined;
let running: string | null = null; // the id of a download started from the button
let rows: Option[] = [];
let choice: Option | null = null;
let loading = false;

function counts(v: HTMLVideoElement): boolean {
  const r = v.getBoundingClientRect();
  if (r.width < 200 || r.height < 112) return false;
  if (r.bottom <= 0 || r.right <= 0 || r.top >= innerHeight || r.left >= innerWidth) return false;
  if (v.muted && v.loop) return false;
  return getComputedStyle(v).visibility !== "hidden";
}

// The button's place over its video, per site, as fractions of the room it can move in.
const positionKey = `position:${location.hostname}`;
let position: { x: number; y: number } | null = null;
api.storage?.local?.get([positionKey]).then((s: any) => {
  const p = s?.[positionKey];
  if (p && Number.isFinite(p.x) && Number.isFinite(p.y)) position = p;
}).catch(() => {});

let corner = false; // shown in the window's corner for sound without a video
function place(): void {
  const w = bar.offsetWidth || 220, h = bar.offsetHeight || 32;
  if (corner || !target) {
    bar.style.left = `${innerWidth - w - 24}px`;
    bar.style.top = `${innerHeight - h - 24}px`;
    return;
  }
  const r = target.getBoundingClientRect();
  const roomX = Math.max(0, r.width - w - 16), roomY = Math.max(0, r.height - h - 16);
  const p = position ?? { x: 1, y: 0 };
  bar.style.left = `${Math.max(4, Math.min(innerWidth - w - 4, r.left + 8 + p.x * roomX))}px`;
  bar.style.top = `${Math.max(4, Math.min(innerHeight - h - 4, r.top + 8 + p.y * roomY))}px`;
}

// Dragging by the handle: it moves after 4 pixels of travel and snaps to the video's edges.
const handle = root.querySelector<HTMLSpanElement>(".handle")!;
let dragging = false;
let lastDown = 0;
handle.addEventListener("pointerdown", (e: PointerEvent) => {
  if (!e.isTrusted || !target || corner) return;
  const now = Date.now();
  if (now - lastDown < 400) {
    position = null;
    void api.storage?.local?.remove(positionKey);
    place();
    lastDown = 0;
    return;
  }
  lastDown = now;
  const start = { x: e.clientX, y: e.clientY, left: bar.offsetLeft, top: bar.offsetTop };
  handle.setPointerCapture(e.pointerId);
  const move = (m: PointerEvent) => {
    if (!dragging && Math.hypot(m.clientX - start.x, m.clientY - start.y) < 4) return;
    dragging = true;
    const r = target!.getBoundingClientRect();
    const w = bar.offsetWidth, h = bar.offsetHeight;
    const roomX = Math.max(1, r.width - w - 16), roomY = Math.max(1, r.height - h - 16);
    let x = (start.left + m.clientX - start.x - r.left - 8) / roomX;
    let y = (start.top + m.clientY - start.y - r.top - 8) / roomY;
    const snap = (v: number) => (v < 0.06 ? 0 : v > 0.94 ? 1 : v);
    x = snap(Math.min(1, Math.max(0, x)));
    y = snap(Math.min(1, Math.max(0, y)));
    position = { x, y };
    place();
  };
  const up = () => {
    handle.removeEventListener("pointermove", move);
    handle.removeEventListener("pointerup", up);
    if (dragging && position) void api.storage?.local?.set({ [positionKey]: position });
    dragging = false;
  };
  handle.addEventListener("pointermove", move);
  handle.addEventListener("pointerup", up);
});

function show(v: HTMLMediaElement, forMs?: number): void {
  hear();
  if (hidden) return;
  mount();
  corner = false;
  target = v;
  place();
  bar.style.display = "flex";
  if (hideTimer) clearTimeout(hideTimer);
  hideTimer = undefined;
  if (forMs) hideLater(forMs);
}

function hideLater(ms: number): void {
  if (hideTimer) clearTimeout(hideTimer);
  hideTimer = setTimeout(() => {
    if (overBar || card.style.display === "block" || running || dragging) return;
    bar.style.display = "none";
  }, ms);
}

// The pointer on the button keeps it; leaving both the video and the button starts the timer.
// Events inside the closed shadow tree reach the page only as events of the layer, so the button
// watches the pointer itself.
let overBar = false;
bar.addEventListener("pointerenter", () => {
  overBar = true;
  if (hideTimer) clearTimeout(hideTimer);
  hideTimer = undefined;
});
bar.addEventListener("pointerleave", () => {
  overBar = false;
  if (!corner) hideLater(1400);
});

listen(document, "pointerover", (e: PointerEvent) => {
  const v = (e.target as Element)?.closest?.("video") as HTMLVideoElement | null;
  if (v && counts(v)) show(v);
});
listen(document, "pointerout", (e: PointerEvent) => {
  if ((e.target as Element)?.closest?.("video")) hideLater(1400);
});
const MUSIC_SITES = /^(open\.spotify\.com|music\.apple\.com)$/;
listen(document, "play", (e: Event) => {
  const v = e.target as HTMLMediaElement;
  if (v instanceof HTMLVideoElement && counts(v)) show(v, 3500);
  else if (!MUSIC_SITES.test(location.hostname) && !hidden) {
    hear();
    // Sound (or a video too small to count) playing: the button sits in the window's corner.
    mount();
    corner = true;
    target = v;
    place();
    bar.style.display = "flex";
    if (hideTimer) clearTimeout(hideTimer);
  }
  void refresh();
});
const stopped = () => {
  if (!corner) return;
  const playing = [...document.querySelectorAll<HTMLMediaElement>("video, audio")].some((m) => !m.paused && !m.ended);
  if (!playing) hideLater(8000);
};
listen(document, "pause", stopped);
listen(document, "ended", stopped);
listen(window, "scroll", place);
listen(window, "resize", place);

// What the page offers, refreshed every 2 seconds while the button is in use.
let streams: any[] = [];
let captionFiles: any[] = [];
let probeResult: any = null;
let sounds: Option[] = [];
let files: Option[] = [];
let languages: Language[] = [];
let marks = new Map<string, any>();
let haveAskedFor = "";
let clip: { from: number; to: number } | null = null;
// Each stream is probed once; undefined while its probe runs.
const streamChoices: Record<string, any[] | undefined> = {};
function known(m: Record<string, any[] | undefined>): Record<string, any[]> {
  return Object.fromEntries(Object.entries(m).filter(([, v]) => v !== undefined)) as Record<string, any[]>;
}
const refresher = setInterval(() => {
  if (bar.style.display !== "none" && bar.style.display !== "" || card.style.display === "block") void refresh();
}, 2000);
cleanups.push(() => clearInterval(refresher));
async function refresh(): Promise<void> {
  loading = true;
  const seen = performance.getEntriesByType("resource").map((r) => r.name)
    .filter((u) => /\.(m3u8|mpd|mp4|m4v|webm|mkv|mov|mp3|m4a|ogg|opus)(\?|$)/i.test(u)).slice(-16)
    .map((url) => ({ url }));
  const v = target as HTMLVideoElement | null;
  if (v?.currentSrc && isWebAddress(v.currentSrc)) seen.push({ url: v.currentSrc });
  try {
    const found = await cmd<{ found: any[]; captions: any[] }>({ cmd: "seen", entries: seen });
    streams = found.found.slice(-16);
    captionFiles = found.captions ?? [];
  } catch {
    streams = [];
  }
  if (!probeResult) probeResult = await cmd({ cmd: "probe" }).catch(() => ({ supported: false }));
  findList();
  for (const e of streams) {
    if ((e.media !== "hls" && e.media !== "dash") || e.key in streamChoices) continue;
    streamChoices[e.key] = undefined;
    cmd<any>({ cmd: "probeStream", url: e.url })
      .then((r) => (streamChoices[e.key] = r?.supported ? r.choices ?? [] : []))
      .catch(() => (streamChoices[e.key] = []))
      .then(() => void refresh());
  }
  const offers = { probe: probeResult, streams, playingHeight: v?.videoHeight, streamChoices: known(streamChoices) };
  rows = videoRows(offers, location.href);
  sounds = soundRows(offers, location.href);
  files = fileRows(offers);
  languages = captionLanguages(captionSources());
  const all = [...rows, ...sounds, ...files];
  if (!choice || !all.some((r) => r.key === choice!.key)) choice = all[0] ?? null;
  loading = false;
  void askHave(all);
  drawCard();
}

function captionSources(): CaptionSource[] {
  const out: CaptionSource[] = [];
  for (const sub of probeResult?.subtitles ?? []) out.push({ code: sub.code, name: sub.name, auto: sub.auto });
  for (const c of captionFiles) {
    const m = /[._\-/=]([a-z]{2,3})(?:[-_][A-Za-z]{2,4})?(?:\.(?:srt|vtt|webvtt|ass|ssa|ttml))?(?:$|[&?])/.exec(c.url);
    if (m) out.push({ code: m[1], url: c.url, name: c.filename });
  }
  const v = target as HTMLVideoElement | null;
  for (const t of v ? [...v.textTracks] : []) {
    if (t.kind !== "subtitles" && t.kind !== "captions") continue;
    out.push({ code: t.language, name: t.label, showing: t.mode === "showing", hasText: (t.cues?.length ?? 0) > 0 });
  }
  return out;
}

// The list the page belongs to: the one its probe names, else, once the probe named none, the one
// a "playlist" request for the page finds (asked once per page address).
let list: { title: string; count: number } | null = null;
let listAskedFor = "";
let listBusy = false;
function findList(): void {
  const named = probeResult?.playlist;
  if (named && Number(named.count) > 0) {
    list = { title: String(named.title ?? ""), count: Number(named.count) };
    return;
  }
  if (listAskedFor === location.href) return;
  listAskedFor = location.href;
  list = null;
  const asked = location.href;
  cmd<any>({ cmd: "playlist", url: asked, open: false })
    .then((found) => {
      if (location.href !== asked || !found) return;
      list = { title: String(found.title ?? ""), count: Number(found.count ?? 0) };
      drawCard();
    })
    .catch(() => {});
}

async function openList(subscribe: boolean): Promise<void> {
  if (listBusy) return;
  listBusy = true;
  const text = root.querySelector(".listText")!;
  text.textContent = "Opening in Zorv…";
  let outcome = "";
  try {
    outcome = listOutcome(await cmd({ cmd: "playlist", url: location.href, open: true, subscribe }));
  } catch (err) {
    outcome = listOutcome(null, String((err as Error).message));
  }
  if (outcome) {
    text.textContent = outcome;
    await new Promise((r) => setTimeout(r, 5000));
  }
  listBusy = false;
  drawCard();
}
root.querySelector(".listOpen")!.addEventListener("click", (e) => (e as MouseEvent).isTrusted && void openList(false));
root.querySelector(".listFollow")!.addEventListener("click", (e) => (e as MouseEvent).isTrusted && void openList(true));

// Which rows the program already has: asked again only when the rows change.
async function askHave(all: Option[]): Promise<void> {
  const items = all.map((o) => ({
    url: o.item.url, label: o.item.label ?? "", filename: o.item.filename ?? "", format: o.item.format ?? "",
    audio: o.item.audio ?? "",
  }));
  const key = JSON.stringify(items);
  if (key === haveAskedFor || items.length === 0) return;
  haveAskedFor = key;
  const have = await cmd<any[]>({ cmd: "have", items }).catch(() => []);
  marks = new Map(all.map((o, i) => [o.key, have?.[i] ?? null]));
  drawCard();
}

// The current choice with the card's lyrics, captions and clip settings.
function chosenItem(): any {
  if (!choice) return null;
  const item: any = { ...choice.item };
  const lyrics = root.querySelector<HTMLSelectElement>(".ly")!.value;
  if (item.audio && lyrics) item.lyrics = lyrics;
  const cap = root.querySelector<HTMLSelectElement>(".cap")!.value;
  if (!item.audio && item.kind === "ytdlp") {
    const lang = languages.find((l) => l.code === cap);
    if (lang) {
      item.subs = lang.code;
      item.subAuto = lang.auto;
      item.sidecar = root.querySelector<HTMLInputElement>(".side")!.checked;
      if (lang.url) item.subUrl = lang.url;
    } else if (cap === "off") {
      item.captions = "off";
    }
  }
  if (clip && root.querySelector<HTMLInputElement>(".part")!.checked) {
    item.clipFrom = clip.from;
    item.clipTo = clip.to;
  }
  return item;
}

function label(text: string, title = ""): void {
  go.textContent = text;
  if (title) go.title = title;
}

async function download(): Promise<void> {
  if (!choice) {
    label("Looking…");
    for (let waited = 0; waited < 10000 && !choice; waited += 500) {
      await refresh();
      if (!choice) await new Promise((r) => setTimeout(r, 500));
    }
  }
  if (!choice) {
    openCard();
    label("Download", "Download now");
    return;
  }
  try {
    const d = await cmd<any>({ cmd: "download", item: chosenItem(), page: location.href });
    running = d.id;
    follow();
  } catch (err) {
    label("Failed", String((err as Error).message));
  }
}

// A call the user made that failed: its text shows in the note at the top of the page.
function showFailure(err: unknown): void {
  showNote(String((err as Error)?.message ?? err), true, false);
}

// Shows the running download's progress, asked every 600 ms.
function follow(): void {
  const tick = async () => {
    if (!alive || !running) return;
    const d = await cmd<any>({ cmd: "downloadOf", id: running }).catch(() => undefined);
    if (d === null) {
      running = null;
      savedButtons(false);
      openZorvButton(false);
      label("Download", "Download now");
      return;
    }
    if (d) {
      const pct = d.size > 0 ? ` ${Math.floor((d.done / d.size) * 100)}%` : "";
      const text: Record<string, string> = {
        queued: "Queued", paused: "Paused", pausing: "Pausing", removing: "Removing",
        downloading: `Downloading${pct}`, pending: "Zorv asks where to save it", done: "Saved",
        error: "Failed", there: "Saved",
      };
      label(text[d.status] ?? d.status, d.status === "error" ? d.error : "");
      savedButtons(d.status === "done" || d.status === "there");
      openZorvButton(d.status === "pending" || d.status === "error");
    }
    setTimeout(tick, 600);
  };
  void tick();
}

let openZorv: HTMLButtonElement | null = null;
function openZorvButton(on: boolean): void {
  if (on && !openZorv) {
    openZorv = document.createElement("button");
    openZorv.textContent = "Open Zorv";
    openZorv.addEventListener("click", (e) => {
      if (e.isTrusted && running) void cmd({ cmd: "show", id: running }).catch(showFailure);
    });
    bar.insertBefore(openZorv, more);
  } else if (!on && openZorv) {
    openZorv.remove();
    openZorv = null;
  }
}

let savedBar: HTMLElement | null = null;
function savedButtons(on: boolean): void {
  if (on && !savedBar) {
    savedBar = document.createElement("span");
    for (const [text, act] of [["Open", "open"], ["Folder", "reveal"], ["Done", "done"]] as const) {
      const b = document.createElement("button");
      b.textContent = text;
      b.className = act;
      b.addEventListener("click", (e) => {
        if (!e.isTrusted || !running) return;
        if (act === "done") {
          running = null;
          savedButtons(false);
          label("Download", "Download now");
          hideLater(1400);
          return;
        }
        void cmd({ cmd: "control", action: act, id: running }).catch(showFailure);
      });
      savedBar.appendChild(b);
    }
    bar.insertBefore(savedBar, more);
  } else if (!on && savedBar) {
    savedBar.remove();
    savedBar = null;
  }
}

go.addEventListener("click", (e) => {
  if (!e.isTrusted || running) return;
  void download();
});
more.addEventListener("click", (e) => {
  if (!e.isTrusted) return;
  if (card.style.display === "block") card.style.display = "none";
  else openCard();
});
hideAll.addEventListener("click", (e) => {
  if (!e.isTrusted) return;
  hidden = true;
  bar.style.display = "none";
  card.style.display = "none";
  void cmd({ cmd: "overlay", hidden: true }).catch(() => {});
});

// ---- the card ----

let behind = false;
function openCard(): void {
  mount();
  cmd<{ behind: boolean }>({ cmd: "status" }).then((st) => {
    behind = st.behind;
    drawCard();
  }).catch(() => {});
  const r = bar.getBoundingClientRect();
  card.style.top = `${r.bottom + 6}px`;
  card.style.left = `${Math.max(4, Math.min(innerWidth - 360, r.right - 352))}px`;
  card.style.display = "block";
  drawCard();
  void refresh();
}

let captionsDefault = "";
api.storage?.local?.get(["captions"]).then((s: any) => {
  if (typeof s?.captions?.language === "string") captionsDefault = s.captions.how === "off" ? "off" : s.captions.language;
}).catch(() => {});

function drawCard(): void {
  const title = readTitle(pageFacts()) || probeResult?.title || document.title || "This video";
  root.querySelector(".title")!.textContent = title;
  const length = probeResult?.duration || (target as HTMLMediaElement | null)?.duration || 0;
  const clipBox = root.querySelector<HTMLDivElement>(".clip")!;
  clipBox.style.display = Number.isFinite(length) && length > 1 && choice?.item.kind === "ytdlp" ? "block" : "none";
  if (length > 1 && !clip) clip = firstClip((target as HTMLMediaElement | null)?.currentTime ?? 0, length);
  if (clip) {
    root.querySelector<HTMLInputElement>(".from")!.value = moment(clip.from);
    root.querySelector<HTMLInputElement>(".to")!.value = moment(clip.to);
  }
  root.querySelector<HTMLDivElement>(".lyrics")!.style.display = choice?.item.audio ? "block" : "none";
  const capSelect = root.querySelector<HTMLSelectElement>(".cap")!;
  const query = root.querySelector<HTMLInputElement>(".find")!.value.trim().toLowerCase();
  const shown = languages.filter((l) => !query || l.name.toLowerCase().includes(query) || l.code.startsWith(query));
  const was = capSelect.value || captionsDefault;
  capSelect.textContent = "";
  for (const [value, text] of [["off", "Off"], ...shown.map((l) => [l.code, l.name + (l.auto ? " (automatic)" : "")])]) {
    const o = document.createElement("option");
    o.value = value;
    o.textContent = text;
    capSelect.appendChild(o);
  }
  capSelect.value = shown.some((l) => l.code === was) || was === "off" ? was : "off";
  root.querySelector(".nolang")!.textContent = query && shown.length === 0 ? `No language called ${query}` : "";
  root.querySelector<HTMLDivElement>(".caps")!.style.display = languages.length > 0 && !choice?.item.audio ? "block" : "none";
  const clipOn = Boolean(clip) && root.querySelector<HTMLInputElement>(".part")!.checked;
  const size = choice ? (clipOn ? clipSize(choice.size, length, clip!.from, clip!.to) : choice.size) : 0;
  root.querySelector(".saves")!.textContent = behind
    ? "Zorv was updated. Reload its extension on the browser's extensions page to get the new one."
    : choice
    ? `${clipOn ? "Saves a clip of" : "Saves as"} ${title}${size > 0 ? ` · ~${(size / 1e6).toFixed(1)} MB` : ""}`
    : loading ? "Looking for what to download…" : "Nothing to download yet";
  const listRow = root.querySelector<HTMLDivElement>(".list")!;
  listRow.style.display = list ? "block" : "none";
  if (list && !listBusy) {
    root.querySelector(".listText")!.textContent = `${list.title || "Playlist"} · ${list.count} in all ·`;
  }
  const rowBox = root.querySelector(".rows")!;
  rowBox.textContent = "";
  const section = (heading: string, options: Option[]) => {
    if (options.length === 0) return;
    const h = document.createElement("div");
    h.textContent = heading;
    rowBox.appendChild(h);
    for (const o of options) {
      const div = document.createElement("div");
      div.className = o === choice ? "row on" : "row";
      const mark = haveMark(marks.get(o.key));
      div.textContent = [o.name, o.label, o.detail, mark].filter(Boolean).join(" · ");
      div.addEventListener("click", (e) => {
        if (!e.isTrusted) return;
        choice = o;
        drawCard();
      });
      const had = marks.get(o.key);
      if (had && (had.status === "done" || had.status === "there")) {
        for (const [text, act] of [["Open", "open"], ["Folder", "reveal"]] as const) {
          const b = document.createElement("button");
          b.textContent = text;
          b.addEventListener("click", (e) => {
            e.stopPropagation();
            if (e.isTrusted) void cmd({ cmd: "control", action: act, id: had.id }).catch(showFailure);
          });
          div.appendChild(b);
        }
      }
      rowBox.appendChild(div);
    }
  };
  section("Video", rows);
  section("Sound", sounds);
  section("The page's other files", files);
  const dl = root.querySelector<HTMLButtonElement>(".dl")!;
  const again = choice && marks.get(choice.key) ? "Download again" : "";
  dl.textContent = again || (!choice ? "Download" : clipOn ? "Download the clip"
    : choice.item.kind === "http" ? "Download" : `Download ${choice.item.audio ?? choice.label}`);
}

root.querySelector(".find")!.addEventListener("input", () => drawCard());
root.querySelector(".cap")!.addEventListener("change", () => {
  captionsDefault = root.querySelector<HTMLSelectElement>(".cap")!.value;
});
for (const cls of [".whole", ".part"]) root.querySelector(cls)!.addEventListener("change", () => drawCard());
for (const cls of [".from", ".to"]) {
  root.querySelector(cls)!.addEventListener("change", () => {
    const read = (c: string) => {
      const m = /^(\d+):(\d+(?:\.\d+)?)$/.exec(root.querySelector<HTMLInputElement>(c)!.value.trim());
      return m ? Number(m[1]) * 60 + Number(m[2]) : NaN;
    };
    const from = read(".from"), to = read(".to");
    if (Number.isFinite(from) && Number.isFinite(to) && to - from >= 0.5 && from >= 0) clip = { from, to };
    drawCard();
  });
}
root.querySelector(".app")!.addEventListener("click", (e) => {
  if ((e as MouseEvent).isTrusted) void cmd({ cmd: "show" }).catch(showFailure);
});

root.querySelector(".dl")!.addEventListener("click", (e) => {
  if (!(e as MouseEvent).isTrusted) return;
  card.style.display = "none";
  void download();
});
// Keys pressed in the card stay in the card: Escape closes it, Enter downloads.
card.addEventListener("keydown", (e: KeyboardEvent) => {
  e.stopPropagation();
  if (!e.isTrusted) return;
  if (e.key === "Escape") card.style.display = "none";
  if (e.key === "Enter" && !(e.target instanceof HTMLInputElement)) {
    card.style.display = "none";
    void download();
  }
});

// ---- file links ----

let skipKey = "Delete";
let skipDown = false;
api.storage?.local?.get(["skipKey"]).then((s: any) => {
  if (typeof s?.skipKey === "string") skipKey = s.skipKey;
}).catch(() => {});

listen(document, "keydown", (e: KeyboardEvent) => {
  if (!e.isTrusted || !skipKey || e.key !== skipKey || skipDown) return;
  skipDown = true;
  void cmd({ cmd: "skipKey", down: true }).catch(() => {});
});
const keyUp = (e: Event) => {
  if (!e.isTrusted || !skipDown) return;
  if (e instanceof KeyboardEvent && e.key !== skipKey) return;
  skipDown = false;
  void cmd({ cmd: "skipKey", down: false }).catch(() => {});
};
listen(document, "keyup", keyUp);
listen(window, "blur", keyUp);

listen(document, "click", (e: MouseEvent) => {
  if (!e.isTrusted || e.button !== 0 || e.ctrlKey || e.shiftKey || e.altKey || e.metaKey || skipDown) return;
  const a = (e.target as Element)?.closest?.("a[href]") as HTMLAnchorElement | null;
  if (!a || !isWebAddress(a.href)) return;
  const path = new URL(a.href).pathname;
  if (!a.hasAttribute("download") && !FILE_EXT.test(path)) return;
  e.preventDefault();
  e.stopPropagation();
  const name = /\.[A-Za-z0-9]{1,8}$/.test(a.download) ? a.download : "";
  const sums = checksumsFor(a.href);
  cmd<boolean>({ cmd: "grab", url: a.href, name, page: location.href, checksum: sums.checksum, checksumFiles: sums.files })
    .then((taken) => {
      if (!taken) followLink(a);
    })
    .catch(() => followLink(a));
});

// Follows a link as the page meant it, without the extension taking it again.
function followLink(a: HTMLAnchorElement): void {
  const copy = a.cloneNode(false) as HTMLAnchorElement;
  copy.style.display = "none";
  document.body.appendChild(copy);
  copy.click(); // a page-made click: the handler above lets it through
  copy.remove();
}

// ---- notes from the background script ----

let noteTimer: ReturnType<typeof setTimeout> | undefined;
function showNote(text: string, done: boolean, pause: boolean): void {
  mount();
  note.querySelector(".text")!.textContent = text;
  note.style.display = "block";
  if (noteTimer) clearTimeout(noteTimer);
  if (done) noteTimer = setTimeout(() => (note.style.display = "none"), 12000);
  if (pause) document.querySelectorAll<HTMLMediaElement>("video, audio").forEach((m) => m.pause());
}
note.querySelector(".close")!.addEventListener("click", (e) => {
  if ((e as MouseEvent).isTrusted) note.style.display = "none";
});

// ---- the list button on Spotify and Apple Music pages ----

if (window === window.top && /^(open\.spotify\.com|music\.apple\.com)$/.test(location.hostname)) {
  const box = document.createElement("div");
  box.className = "zb";
  box.style.cssText = "right:24px;bottom:104px;display:none";
  const open = document.createElement("button");
  const follow = document.createElement("button");
  follow.textContent = "Subscribe";
  box.append(open, follow);
  root.appendChild(box);
  let busy = false;
  const press = async (subscribe: boolean) => {
    if (busy) return;
    busy = true;
    open.textContent = "Opening in Zorv…";
    let text = "";
    try {
      text = listOutcome(await cmd({ cmd: "playlist", url: location.href, open: true, subscribe }));
    } catch (err) {
      text = listOutcome(null, String((err as Error).message));
    }
    if (text) {
      open.textContent = text;
      await new Promise((r) => setTimeout(r, 5000));
    }
    busy = false;
    update();
  };
  const update = () => {
    if (busy) return;
    const b = listButton(location.href);
    box.style.display = b && !hidden ? "flex" : "none";
    if (!b) return;
    mount();
    open.textContent = b.label;
    follow.style.display = b.follow ? "" : "none";
  };
  open.addEventListener("click", (e) => e.isTrusted && void press(false));
  follow.addEventListener("click", (e) => e.isTrusted && void press(true));
  const timer = setInterval(update, 1000);
  cleanups.push(() => clearInterval(timer));
}

// The button's visibility as the toolbar button and the other pages set it, heard on the
// "overlay" port. The port closes when the background script stops; it is opened again when the
// button is about to show, and the background script then tells the state at once.
let overlayPort: any = null;
function hear(): void {
  if (overlayPort || !alive || !api?.runtime?.id) return;
  let port: any;
  try {
    port = api.runtime.connect({ name: "overlay" });
  } catch {
    return; // the extension went away
  }
  overlayPort = port;
  port.onMessage.addListener((m: any) => {
    if (typeof m?.hidden !== "boolean") return;
    hidden = m.hidden;
    if (hidden) {
      bar.style.display = "none";
      card.style.display = "none";
    }
  });
  port.onDisconnect.addListener(() => {
    if (overlayPort === port) overlayPort = null;
  });
}
cleanups.push(() => overlayPort?.disconnect());
hear();
cmd<{ hidden: boolean }>({ cmd: "overlay" }).then((o) => (hidden = o.hidden)).catch(() => {});
