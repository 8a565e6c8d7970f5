// The background script: the extension's only link to the desktop program. It holds the native
// messaging port, watches every tab's traffic for media, caption files and stream manifests, takes
// over the browser's own downloads of large or media files, offers context menu entries, answers
// the page script's commands and the desktop program's resolve questions.

import { action, api, isWebAddress, menus } from "./browser";
import { classify, entryKey, extensionOf, type Answer } from "./classify";
import { Connection, type Frame } from "./connection";
import { collectLinks, fitLinksRequest, type FoundLink } from "./links";
import { readManifest } from "./manifest";
import { Mirror } from "./mirror";
import { Sniffer } from "./sniffer";
import { StreamChooser } from "./streams";
import { LeaveAlone, NAME_POLL_MS, NAME_WAIT_MS, worthTaking } from "./takeover";
import { Tabs, wireKind, type Entry, type Headers } from "./tabs";
import { listButton, showPage } from "./lists";
import { withoutSiteName } from "./title";

declare const BUILD: string;

// Header names that are never passed on: hop-by-hop and connection headers.
const DROPPED_HEADERS = new Set([
  "accept-encoding", "connection", "content-length", "cookie", "host", "if-modified-since",
  "if-none-match", "if-range", "keep-alive", "priority", "proxy-authorization", "proxy-connection",
  "range", "te", "trailer", "transfer-encoding", "upgrade",
]);
const MAX_HELD = 300;
const PROBE_CACHE_MS = 5 * 60 * 1000;
const MAX_PROBES = 100;
const BEST_FORMAT = "bv*+ba/b";
const BEST_SORT = "vcodec:h264,acodec:aac,ext:mp4:m4a";

const selfUpdating = Boolean(api.runtime.getManifest?.()?.browser_specific_settings?.gecko?.update_url);
const tabs = new Tabs(api.storage.session ?? api.storage.local);
const mirror = new Mirror();
const leave = new LeaveAlone();
const held = new Map<string, Headers>();
const probes = new Map<string, { at: number; result: Promise<any> }>();
const resolves = new Map<string, { cancel(): void; clickTabs?: Set<number>; onDownload?(url: string): void }>();
let overlayHidden = false;
let updateNoticeFor = "";

const conn = new Connection({
  connectNative: (host) => api.runtime.connectNative(host),
  lastError: (port: any) => port?.error?.message ?? api.runtime.lastError?.message ?? "",
  build: selfUpdating ? "" : BUILD,
  onOpen(reply) {
    mirror.subscribed(reply as any);
    keepPreferences();
    updateBadge();
    noticeUpdate();
    for (const id of tabs.tabIds()) {
      const s = tabs.get(id).spotify;
      if ((s as any)?.token && Object.keys((s as any).hashes ?? {}).length > 0) void conn.send({ type: "spotify", spotify: s }).catch(() => {});
    }
  },
  onFrame(frame) {
    if (frame.type === "resolve") void answerResolve(frame);
    else if (frame.type === "resolve_cancel") resolves.get(String(frame.token))?.cancel();
    else if (frame.type === "spotify_wanted") void sendSpotify(Array.isArray(frame.queries) ? frame.queries.map(String) : []);
    else if (frame.type === "config") {
      mirror.apply(frame as any);
      keepPreferences();
    } else if (mirror.apply(frame as any)) updateBadge();
  },
});

// The page script reads the skip key and the captions preference from local storage.
function keepPreferences(): void {
  api.storage.local.set({ skipKey: mirror.skipKey, captions: mirror.captions }).catch?.(() => {});
}

// ---- the toolbar badge ----

function updateBadge(): void {
  try {
    action.setBadgeBackgroundColor({ color: mirror.badgeColor() });
  } catch {
    // a browser without badges
  }
}

function noticeUpdate(): void {
  if (!mirror.appBuild || mirror.appBuild === BUILD) return;
  if (selfUpdating) {
    if (updateNoticeFor !== mirror.appBuild) {
      updateNoticeFor = mirror.appBuild;
      api.runtime.requestUpdateCheck?.().catch?.(() => {});
    }
    return;
  }
  action.setBadgeText({ text: "⟳" });
  action.setTitle({ title: "Zorv was updated: reload its extension on the browser's extensions page" });
}

function showError(tabId?: number): void {
  const where = tabId !== undefined && tabId >= 0 ? { tabId } : {};
  action.setBadgeBackgroundColor({ color: "#c62828", ...where });
  action.setBadgeText({ text: "!", ...where });
  setTimeout(() => {
    action.setBadgeText({ text: tabId !== undefined ? countText(tabId) : "", ...where });
    updateBadge();
  }, 4000);
}

function countText(tabId: number): string {
  const n = tabs.get(tabId).found.length;
  return n > 0 ? String(n) : "";
}

function tabBadge(tabId: number): void {
  if (tabId < 0) return;
  action.setBadgeText({ tabId, text: countText(tabId) }).catch?.(() => {});
}

// ---- headers and cookies ----

function filterHeaders(list: { name: string; value?: string }[] | undefined): Headers {
  const out: Headers = {};
  for (const h of list ?? []) {
    if (!h.name || h.value === undefined || DROPPED_HEADERS.has(h.name.toLowerCase())) continue;
    out[h.name] = h.value;
  }
  return out;
}

async function cookieStoreOf(tabId: number): Promise<string | undefined> {
  if (tabId < 0) return undefined;
  try {
    const tab = await api.tabs.get(tabId);
    if (tab.cookieStoreId) return tab.cookieStoreId;
    const stores = await api.cookies.getAllCookieStores();
    return stores.find((s: any) => s.tabIds?.includes(tabId))?.id;
  } catch {
    return undefined;
  }
}

// A download's cookie store: Firefox names it; a Chromium download in a private window uses the
// store of the private tabs. NO_STORE when it is private and no store of its own can be found:
// its cookies are then none, never the regular ones.
const NO_STORE = "";
async function downloadStore(d: any): Promise<string | undefined> {
  if (typeof d.cookieStoreId === "string" && d.cookieStoreId) return d.cookieStoreId;
  if (!d.incognito) return undefined;
  try {
    for (const store of await api.cookies.getAllCookieStores()) {
      for (const id of store.tabIds ?? []) {
        const tab = await api.tabs.get(id).catch(() => null);
        if (tab?.incognito) return store.id;
      }
    }
  } catch {
    // no store found
  }
  return NO_STORE;
}

// Gives an address back to the browser to download, in the private or container context the
// download came from.
async function handBack(url: string, d: any, store: string | undefined): Promise<number | undefined> {
  if (!d.incognito && !d.cookieStoreId) return api.downloads.download({ url }).catch(() => undefined);
  if (typeof d.cookieStoreId === "string" && d.cookieStoreId) {
    // Firefox downloads in the download's own container or private window.
    return api.downloads.download({ url, incognito: Boolean(d.incognito), cookieStoreId: d.cookieStoreId })
      .catch(() => undefined);
  }
  // Chromium downloads from the background in the regular profile: the address opens in a tab
  // of a private window instead, which the browser closes once it turns into a download.
  const windows = await api.windows.getAll({ windowTypes: ["normal"] }).catch(() => []);
  const own = (windows as any[]).find((w) => w.incognito);
  if (own && store !== undefined) await api.tabs.create({ windowId: own.id, url, active: false }).catch(() => {});
  return undefined;
}

async function cookiesFor(url: string, tabId: number, store?: string): Promise<any[]> {
  try {
    if (store === NO_STORE) return [];
    const storeId = store ?? (await cookieStoreOf(tabId));
    const list = await api.cookies.getAll(storeId ? { url, storeId } : { url });
    return list.map((c: any) => ({
      domain: c.domain, name: c.name, value: c.value, path: c.path, secure: c.secure,
      expirationDate: c.expirationDate ?? 0, hostOnly: c.hostOnly,
    }));
  } catch {
    return [];
  }
}

// The headers and cookies to send for an address found in a tab.
async function credentials(url: string, referrer: string, tabId: number,
  store?: string): Promise<{ headers: Headers; cookies: any[] }> {
  const sent = tabId >= 0 ? tabs.get(tabId).sent[url] : undefined;
  const headers: Headers = { ...(sent ?? {}) };
  if (!Object.keys(headers).some((k) => k.toLowerCase() === "user-agent")) {
    headers["User-Agent"] = navigator.userAgent;
  }
  if (!sent && isWebAddress(referrer)) headers["Referer"] = referrer;
  return { headers, cookies: await cookiesFor(url, tabId, store) };
}

// ---- the network watch ----

const sniffer = new Sniffer(async (tabId, url) => {
  const { headers, cookies } = await credentials(url, "", tabId);
  const reply = await conn.send({ type: "sniff", url, headers, cookies });
  const kind = reply.kind as string | null;
  if (!kind) return;
  const info = readManifest(kind, String(reply.text ?? ""));
  if (!info) return;
  const key = entryKey(url);
  if (info.type === "subtitles") {
    tabs.drop(tabId, key);
    return;
  }
  const known = tabs.get(tabId).found.find((e) => e.key === key);
  if (known) tabs.describe(tabId, key, info);
  else {
    const media = kind === "dash" ? "dash" : "hls";
    tabs.remember(tabId, { key, url, media, kind: wireKind(media), mime: "", size: 0, time: Date.now(), info });
  }
  tabBadge(tabId);
});

function spotifyPage(url: string): boolean {
  try {
    return new URL(url).hostname === "open.spotify.com";
  } catch {
    return false;
  }
}

api.webRequest.onBeforeRequest.addListener(
  (d: any) => {
    if (d.type === "main_frame" && d.tabId >= 0) {
      tabs.reset(d.tabId, spotifyPage(d.url));
      sniffer.reset(d.tabId);
      tabBadge(d.tabId);
    }
    if (d.method === "POST" && (d.type === "main_frame" || d.type === "sub_frame")) {
      leave.formPosted(d.url, Date.now());
    }
    if (d.type === "sub_frame" && d.tabId >= 0) resolveFrame(d.tabId, d.url);
    if (d.tabId >= 0 && TMDB.test(d.url)) tabs.setExtra(d.tabId, "tmdb", d.url);
  },
  { urls: ["<all_urls>"] },
);

// The TV database's programme interface, as pages that list a show's episodes call it.
const TMDB = /^https:\/\/api\.themoviedb\.org\/3\/tv\/\d+/;

const watchedTypes = new Set(["media", "xmlhttprequest", "fetch", "object", "other"]);
api.webRequest.onSendHeaders.addListener(
  (d: any) => {
    if (!watchedTypes.has(d.type)) return;
    held.set(d.requestId, filterHeaders(d.requestHeaders));
    while (held.size > MAX_HELD) held.delete(held.keys().next().value as string);
  },
  { urls: ["<all_urls>"] },
  ["requestHeaders", ...(api.webRequest.OnSendHeadersOptions?.EXTRA_HEADERS ? ["extraHeaders"] : [])],
);

api.webRequest.onResponseStarted.addListener(
  (d: any) => {
    try {
      watchAnswer(d);
    } catch {
      // the watch never breaks the browser's traffic
    }
  },
  { urls: ["<all_urls>"] },
  ["responseHeaders"],
);
api.webRequest.onErrorOccurred.addListener((d: any) => held.delete(d.requestId), { urls: ["<all_urls>"] });

function watchAnswer(d: any): void {
  const sent = held.get(d.requestId);
  held.delete(d.requestId);
  if (d.tabId < 0 || d.type === "main_frame" || d.type === "sub_frame") return;
  const headers: Record<string, string> = {};
  for (const h of d.responseHeaders ?? []) headers[h.name.toLowerCase()] = h.value ?? "";
  const answer: Answer = { url: d.url, status: d.statusCode, type: d.type, headers };
  const c = classify(answer);
  if (!c) return;
  if (c.media) {
    const entry: Entry = {
      key: entryKey(c.url), url: c.url, media: c.media, kind: wireKind(c.media), mime: c.mime,
      size: c.size, time: Date.now(),
      ...(c.filename ? { filename: c.filename } : {}),
      ...(d.initiator || d.documentUrl ? { referer: d.documentUrl ?? d.initiator } : {}),
    };
    tabs.remember(d.tabId, entry);
    if (sent) tabs.keepSent(d.tabId, c.url, sent);
    tabBadge(d.tabId);
  }
  if (c.sniff) {
    if (sent) tabs.keepSent(d.tabId, c.url, sent);
    sniffer.offer(d.tabId, c.url);
  }
}

api.tabs.onRemoved.addListener((tabId: number) => {
  tabs.close(tabId);
  sniffer.reset(tabId);
});

// ---- probing ----

function probe(url: string, stream: boolean, tabId: number): Promise<any> {
  const key = `${stream ? "s" : "p"}:${url}`;
  const now = Date.now();
  const cached = probes.get(key);
  if (cached && now - cached.at < PROBE_CACHE_MS) return cached.result;
  const result = (async () => {
    const { headers, cookies } = await credentials(url, "", tabId);
    const reply = await conn.send({ type: "probe", url, stream, headers, cookies });
    return reply.probe;
  })();
  probes.set(key, { at: now, result });
  while (probes.size > MAX_PROBES) probes.delete(probes.keys().next().value as string);
  result.catch(() => probes.delete(key));
  return result;
}

async function probePage(frameUrl: string, tabUrl: string, tabId: number): Promise<any> {
  const addresses = [...new Set([frameUrl, tabUrl].filter(isWebAddress))];
  let last: any = null;
  let firstFailure: unknown = null;
  let failed = false;
  for (const url of addresses) {
    try {
      const r = await probe(url, false, tabId);
      if (r?.supported) return r;
      last = r;
    } catch (err) {
      failed = true;
      firstFailure ??= err;
    }
  }
  if (last && (!failed || last.reason || last.error)) return last;
  if (firstFailure) throw firstFailure;
  return last;
}

// ---- starting downloads ----

async function pageTitleOf(tabId: number, tabTitle: string): Promise<string> {
  try {
    const t = await api.tabs.sendMessage(tabId, { cmd: "title" }, { frameId: 0 });
    if (typeof t === "string" && t) return t;
  } catch {
    // a page without the page script
  }
  return withoutSiteName(tabTitle ?? "");
}

const MIME_EXT: Record<string, string> = {
  "video/mp4": ".mp4", "video/webm": ".webm", "video/x-matroska": ".mkv", "video/quicktime": ".mov",
  "audio/mpeg": ".mp3", "audio/mp4": ".m4a", "audio/ogg": ".ogg", "audio/flac": ".flac",
  "audio/wav": ".wav",
};

export async function startDownload(item: any, tabId: number, referrer: string, check: boolean,
  store?: string): Promise<any> {
  const tab = tabId >= 0 ? await api.tabs.get(tabId).catch(() => null) : null;
  const page = tab?.url ?? referrer ?? "";
  const title = item.siteTitle && item.title ? item.title : await pageTitleOf(tabId, tab?.title ?? "");
  const { headers, cookies } = await credentials(item.url, referrer || page, tabId, store);
  const req: Frame = {
    type: "add", url: item.url, kind: item.kind, label: item.label ?? "", page, title,
    size: Math.round(item.size ?? 0), headers, cookies,
  };
  if (item.thumbnail) req.thumbnail = item.thumbnail;
  if (item.kind === "ytdlp") {
    const stream = item.media === "hls" || item.media === "dash";
    if (stream && item.caught !== false) req.caught = true;
    if (item.format) req.format = item.format;
    if (item.sort) req.sort = item.sort;
    if (item.audio) {
      req.audio = item.audio;
      if (item.lyrics) req.lyrics = item.lyrics;
    }
    if (stream && title) req.filename = title;
  } else if (item.media && !item.filename && title) {
    const ext = extensionOf(new URL(item.url).pathname);
    const fromType = MIME_EXT[String(item.mime ?? "")] ?? "";
    req.filename = title + (ext ? `.${ext}` : fromType);
  }
  if (item.subs && !item.audio) {
    req.subs = item.subs;
    req.sub_auto = Boolean(item.subAuto);
    req.sidecar = Boolean(item.sidecar);
    if (item.subUrl) {
      req.sub_url = item.subUrl;
      (req.cookies as any[]).push(...(await cookiesFor(item.subUrl, tabId, store)));
    }
    if (item.subText) req.sub_text = item.subText;
  } else if (item.captions === "off") {
    req.captions = "off";
  }
  if (item.filename) req.filename = item.filename;
  if (item.clipTo) {
    req.clip_from = item.clipFrom ?? 0;
    req.clip_to = item.clipTo;
  }
  if (item.checksum) req.checksum = item.checksum;
  if (item.checksumFiles?.length) req.checksum_files = item.checksumFiles;
  if (check) req.check = true;
  const reply = await conn.send(req);
  if (reply.refused) throw new Error(reply.refused === "page" ? "That link is a web page, not a file" : "That link can't be reached");
  return { ...(reply.download as object), duplicate: Boolean(reply.duplicate) };
}

// ---- links and lists ----

async function openLinks(tabId: number, selection: boolean): Promise<any> {
  let frames: any[];
  try {
    frames = await api.scripting.executeScript({
      target: { tabId, allFrames: true },
      func: gatherLinks,
      args: [selection],
    });
  } catch {
    throw new Error("Zorv can't read this page");
  }
  const raw: FoundLink[] = frames.flatMap((f: any) => f.result ?? []);
  const links = collectLinks(raw);
  if (links.length === 0) {
    throw new Error(selection ? "There are no links in what is selected" : "This page has no links");
  }
  const tab = await api.tabs.get(tabId);
  const cookies = await cookiesFor(tab.url, tabId);
  const origins: string[] = [];
  const own = new URL(tab.url).origin;
  for (const l of links) {
    const o = new URL(l.url).origin;
    if (o !== own && !origins.includes(o)) origins.push(o);
    if (origins.length >= 20) break;
  }
  for (const o of origins) cookies.push(...(await cookiesFor(o + "/", tabId)));
  // Cookies of many sites can add up: the links give way so that the whole request fits.
  return conn.send(fitLinksRequest({
    type: "links", page: tab.url, title: tab.title ?? "", source: selection ? "selection" : "page",
    links, cookies,
  }));
}

// Runs in the page: its links, images and media sources.
function gatherLinks(selection: boolean): { url: string; text: string; name: string }[] {
  const out: { url: string; text: string; name: string }[] = [];
  const sel = document.getSelection();
  const inSelection = (n: Node) => !selection || (sel !== null && sel.rangeCount > 0 && sel.containsNode(n, true));
  document.querySelectorAll("a[href], area[href]").forEach((a: any) => {
    if (!inSelection(a)) return;
    const img = a.querySelector?.("img");
    out.push({ url: a.href, text: (a.innerText || a.alt || img?.alt || "").slice(0, 400), name: a.download || "" });
  });
  document.querySelectorAll("img[src], video[src], audio[src], source[src]").forEach((m: any) => {
    if (inSelection(m)) out.push({ url: m.currentSrc || m.src, text: m.alt || m.title || "", name: "" });
  });
  return out;
}

async function pageFeeds(tabId: number): Promise<string[]> {
  try {
    const f = await api.tabs.sendMessage(tabId, { cmd: "feeds" }, { frameId: 0 });
    return Array.isArray(f) ? f.filter(isWebAddress).slice(0, 6) : [];
  } catch {
    return [];
  }
}

async function openPlaylist(urls: string[], tabId: number, open: boolean, tmdb: string, follow: boolean,
  feeds: string[] = [], feedsOnly = false): Promise<any> {
  const tab = tabId >= 0 ? await api.tabs.get(tabId).catch(() => null) : null;
  let failure: unknown = null;
  for (const url of urls.filter(isWebAddress)) {
    const { headers, cookies } = await credentials(url, tab?.url ?? "", tabId);
    const req: Frame = { type: "playlist", url, title: tab?.title ?? "", tmdb, open, subscribe: follow, headers, cookies };
    if (feeds.length > 0 && tab?.url === url) {
      req.feeds = feeds;
      if (feedsOnly) req.feeds_only = true;
    }
    const spotify = tabId >= 0 ? tabs.get(tabId).spotify : undefined;
    if (spotify && spotifyPage(url)) req.spotify = spotify;
    try {
      const reply = await conn.send(req);
      if (reply.playlist) return reply.playlist;
    } catch (err) {
      failure ??= err;
    }
  }
  if (failure) throw failure;
  return null;
}

// ---- taking over the browser's downloads ----

api.downloads.onCreated.addListener(async (item: any) => {
  const now = Date.now();
  if (leave.leaves({ id: item.id, url: item.url, finalUrl: item.finalUrl }, now)) return;
  if (!isWebAddress(item.finalUrl || item.url)) return;
  let d = item;
  for (let waited = 0; waited < NAME_WAIT_MS && (!d.filename || !(d.totalBytes > 0)); waited += NAME_POLL_MS) {
    await new Promise((r) => setTimeout(r, NAME_POLL_MS));
    const [fresh] = await api.downloads.search({ id: item.id });
    if (!fresh) return;
    d = fresh;
  }
  const url = d.finalUrl || d.url;
  for (const r of resolves.values()) {
    if (r.onDownload && r.clickTabs && r.clickTabs.size > 0) {
      r.onDownload(url);
      await api.downloads.cancel(d.id).catch(() => {});
      await api.downloads.erase({ id: d.id }).catch(() => {});
      return;
    }
  }
  let name = (d.filename ?? "").split(/[\\/]/).pop() ?? "";
  const size = d.totalBytes > 0 ? d.totalBytes : d.fileSize > 0 ? d.fileSize : 0;
  if (!worthTaking(name, size)) return;
  const referrer = d.referrer ?? "";
  // The download's own cookie store: a private window's download never gets the regular cookies.
  const store = await downloadStore(d);
  try {
    const { headers, cookies } = await credentials(url, referrer, -1, store);
    const look = await conn.send({ type: "look", url, headers, cookies });
    if (!look.reached || look.page) return;
    // The server's own name for the file; the browser's may still be a temporary one.
    if (typeof look.name === "string" && look.name) name = look.name;
  } catch {
    return;
  }
  await api.downloads.cancel(d.id).catch(() => {});
  await api.downloads.erase({ id: d.id }).catch(() => {});
  try {
    await startDownload({ url, kind: "http", filename: name, size }, -1, referrer, false, store);
  } catch {
    leave.handBack(url, Date.now());
    const again = await handBack(url, d, store);
    if (again !== undefined) leave.ours(again);
    showError();
  }
});

// ---- resolve questions ----

function originPattern(url: string): string | null {
  try {
    const u = new URL(url);
    return `${u.protocol}//${u.hostname}/*`;
  } catch {
    return null;
  }
}

const hiddenTabs = new Map<number, { id: string; patterns: string[] }>();

function resolveFrame(tabId: number, url: string): void {
  const h = hiddenTabs.get(tabId);
  const p = originPattern(url);
  if (!h || !p || h.patterns.includes(p)) return;
  h.patterns.push(p);
  api.scripting.updateContentScripts([{ id: h.id, matches: h.patterns }]).catch(() => {});
}

function tracksOf(tabId: number): { url: string; lang: string }[] {
  return tabs.get(tabId).captions.map((c) => {
    const name = `${c.filename ?? ""} ${c.url}`;
    const m = /[._\-/=]([a-z]{2,3}(?:-[A-Za-z]{2,4})?)(?:\.(?:srt|vtt|webvtt|ass|ssa|ttml))?(?:$|[&?.\s])/.exec(name);
    return { url: c.url, lang: m ? m[1] : "" };
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function answerResolve(q: Frame): Promise<void> {
  const token = String(q.token);
  const page = String(q.page ?? "");
  let cancelled = false;
  const state = { cancel: () => { cancelled = true; } };
  resolves.set(token, state);
  const fail = (error: string) => conn.send({ type: "resolve_failed", token, error }).catch(() => {});
  try {
    if (q.show) {
      await showResolve(q, token, state, fail);
      return;
    }
    const scriptId = `zorv-shown-${token}`;
    const pattern = originPattern(page);
    if (!pattern) {
      await fail("the browser opened no tab");
      return;
    }
    await api.scripting.registerContentScripts([{
      id: scriptId, matches: [pattern], js: ["shown.js"], runAt: "document_start", allFrames: true,
      world: "MAIN", persistAcrossSessions: false,
    }]).catch(() => {});
    let tab: any = null;
    try {
      tab = await api.tabs.create({ url: page, active: false });
    } catch {
      tab = null;
    }
    if (!tab?.id) {
      await api.scripting.unregisterContentScripts({ ids: [scriptId] }).catch(() => {});
      await fail("the browser opened no tab");
      return;
    }
    hiddenTabs.set(tab.id, { id: scriptId, patterns: [pattern] });
    await api.tabs.update(tab.id, { muted: true }).catch(() => {});
    const chooser = new StreamChooser();
    let found: Entry | null = null;
    const start = Date.now();
    while (!cancelled && Date.now() - start < 45000) {
      found = chooser.pick(tabs.get(tab.id).found, Date.now());
      if (found) break;
      await sleep(400);
    }
    try {
      if (cancelled) return;
      if (!found) {
        await fail("no video started playing on the page");
        return;
      }
      for (let waited = 0; waited < 3000 && tabs.get(tab.id).captions.length === 0; waited += 400) await sleep(400);
      const { headers, cookies } = await credentials(found.url, page, tab.id);
      await conn.send({ type: "resolved", token, url: found.url, headers, cookies, tracks: tracksOf(tab.id) });
    } finally {
      hiddenTabs.delete(tab.id);
      await api.tabs.remove(tab.id).catch(() => {});
      await api.scripting.unregisterContentScripts({ ids: [scriptId] }).catch(() => {});
    }
  } catch (err) {
    if (!cancelled) await fail(String((err as Error)?.message ?? err));
  } finally {
    resolves.delete(token);
  }
}

function withoutFragment(url: string): string {
  const at = url.indexOf("#");
  return at >= 0 ? url.slice(0, at) : url;
}

// A resolve the user takes part in: the page is shown with a note asking to play the video or to
// click the file's link; the first stream (or browser download) in its tabs is the answer.
async function showResolve(q: Frame, token: string, state: { cancel(): void; clickTabs?: Set<number>; onDownload?(url: string): void },
  fail: (error: string) => Promise<unknown>): Promise<void> {
  const page = String(q.page ?? "");
  const file = Boolean(q.file);
  const name = q.name ? `"${String(q.name)}"` : "the download";
  let tab: any = null;
  if (q.adopt) {
    const open = await api.tabs.query({}).catch(() => []);
    tab = open.find((t: any) => t.url && withoutFragment(t.url) === withoutFragment(page)) ?? null;
    if (tab) await api.tabs.update(tab.id, { active: true }).catch(() => {});
  }
  if (!tab) tab = await api.tabs.create({ url: page, active: true }).catch(() => null);
  if (!tab?.id) {
    await fail("the browser opened no tab");
    return;
  }
  await api.windows?.update(tab.windowId, { focused: true }).catch(() => {});
  const group = new Set<number>([tab.id]);
  state.clickTabs = file ? group : undefined;
  let cancelled = false;
  const cancel = state.cancel;
  state.cancel = () => {
    cancelled = true;
    cancel();
  };
  const onCreated = (t: any) => {
    if (t.openerTabId !== undefined && group.has(t.openerTabId)) group.add(t.id);
  };
  let lastClosed = false;
  const onRemoved = (id: number) => {
    group.delete(id);
    if (group.size === 0) lastClosed = true;
  };
  api.tabs.onCreated.addListener(onCreated);
  api.tabs.onRemoved.addListener(onRemoved);
  const ask = file
    ? `Click the file's download link, and Zorv takes the new link for ${name}.`
    : `Play the video, and Zorv takes its new link for ${name}. Not on this page any more? Find it on the site from here.`;
  const note = (text: string, extra: object = {}) => {
    for (const id of group) api.tabs.sendMessage(id, { cmd: "note", text, ...extra }, { frameId: 0 }).catch(() => {});
  };
  let found: { url: string; tab: number } | null = null;
  if (file) state.onDownload = (url: string) => (found = { url, tab: tab.id });
  try {
    const chooser = new StreamChooser();
    let sinceNote = Infinity;
    while (!cancelled && !found && !lastClosed) {
      if (sinceNote >= 1500) {
        note(ask);
        sinceNote = 0;
      }
      if (!file) {
        for (const id of group) {
          const e = chooser.pick(tabs.get(id).found, Date.now());
          if (e) {
            found = { url: e.url, tab: id };
            break;
          }
        }
      }
      await sleep(400);
      sinceNote += 400;
    }
    if (cancelled) return;
    if (!found) {
      await fail(`the page was closed before ${file ? "its link was clicked" : "the video played"}`);
      return;
    }
    const hit = found as { url: string; tab: number };
    const { headers, cookies } = await credentials(hit.url, page, hit.tab);
    await conn.send({ type: "resolved", token, url: hit.url, headers, cookies, tracks: file ? [] : tracksOf(hit.tab) });
    note(`Zorv has the new link for ${name}, and carries on downloading it.${file ? "" : " The video is paused."}`, { done: true, pause: !file });
  } finally {
    api.tabs.onCreated.removeListener(onCreated);
    api.tabs.onRemoved.removeListener(onRemoved);
  }
}

// ---- Spotify sessions ----

const SPOTIFY_API = "https://api-partner.spotify.com/pathfinder/*";
const SESSION_FRESH_MS = 50 * 60 * 1000;
const spotifySeen = new Map<number, number>();

function keepSpotify(tabId: number, headers: Headers, operation: string, hash: string): void {
  if (tabId < 0) return;
  const h = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
  if (!h["authorization"]) return;
  const old = (tabs.get(tabId).spotify ?? {}) as any;
  const session = {
    token: h["authorization"],
    client_token: h["client-token"] ?? old.client_token ?? "",
    app_version: h["spotify-app-version"] ?? old.app_version ?? "",
    user_agent: h["user-agent"] ?? navigator.userAgent,
    hashes: { ...(old.hashes ?? {}), ...(operation && hash ? { [operation]: hash } : {}) },
  };
  tabs.setExtra(tabId, "spotify", session);
  spotifySeen.set(tabId, Date.now());
}

function operationOf(url: string, body?: string): { operation: string; hash: string } {
  try {
    if (body) {
      const b = JSON.parse(body);
      return { operation: String(b.operationName ?? ""), hash: String(b.extensions?.persistedQuery?.sha256Hash ?? "") };
    }
    const u = new URL(url);
    const ext = JSON.parse(u.searchParams.get("extensions") ?? "{}");
    return { operation: u.searchParams.get("operationName") ?? "", hash: String(ext.persistedQuery?.sha256Hash ?? "") };
  } catch {
    return { operation: "", hash: "" };
  }
}

const spotifyBodies = new Map<string, string>();
api.webRequest.onBeforeRequest.addListener(
  (d: any) => {
    const raw = d.requestBody?.raw?.[0]?.bytes;
    if (raw) spotifyBodies.set(d.requestId, new TextDecoder().decode(raw));
    while (spotifyBodies.size > 50) spotifyBodies.delete(spotifyBodies.keys().next().value as string);
  },
  { urls: [SPOTIFY_API] },
  ["requestBody"],
);
api.webRequest.onSendHeaders.addListener(
  (d: any) => {
    const { operation, hash } = operationOf(d.url, spotifyBodies.get(d.requestId));
    spotifyBodies.delete(d.requestId);
    keepSpotify(d.tabId, filterSpotify(d.requestHeaders), operation, hash);
  },
  { urls: [SPOTIFY_API] },
  ["requestHeaders", ...(api.webRequest.OnSendHeadersOptions?.EXTRA_HEADERS ? ["extraHeaders"] : [])],
);

// The Spotify request's own headers, authorization included (it is the session).
function filterSpotify(list: { name: string; value?: string }[] | undefined): Headers {
  const out: Headers = {};
  for (const h of list ?? []) if (h.name && h.value !== undefined) out[h.name] = h.value;
  return out;
}

function freshSession(queries: string[]): any {
  const now = Date.now();
  for (const id of tabs.tabIds()) {
    const s = tabs.get(id).spotify as any;
    if (!s?.token || now - (spotifySeen.get(id) ?? 0) > SESSION_FRESH_MS) continue;
    const hashes = Object.keys(s.hashes ?? {});
    if (queries.length === 0 ? hashes.length > 0 : queries.some((q) => hashes.includes(q))) return s;
  }
  return null;
}

async function sendSpotify(queries: string[]): Promise<void> {
  let s = freshSession(queries);
  if (!s) {
    const tab = await api.tabs.create({ url: "https://open.spotify.com/collection/tracks", active: false }).catch(() => null);
    if (!tab?.id) return;
    await api.tabs.update(tab.id, { muted: true }).catch(() => {});
    for (let waited = 0; waited < 40000 && !s; waited += 500) {
      await sleep(500);
      s = freshSession(queries);
    }
    await api.tabs.remove(tab.id).catch(() => {});
  }
  if (s) await conn.send({ type: "spotify", spotify: s }).catch(() => {});
}

// ---- the page script's commands ----

async function command(m: any, sender: any): Promise<unknown> {
  const tabId: number = sender.tab?.id ?? -1;
  switch (m.cmd) {
    case "overlay":
      if (typeof m.hidden === "boolean") await setOverlay(m.hidden);
      return { hidden: overlayHidden };
    case "seen": {
      for (const e of Array.isArray(m.entries) ? m.entries : []) {
        if (!isWebAddress(e.url)) continue;
        const c = classify({ url: e.url, status: 200, type: "media", headers: { "content-type": e.mime ?? "" } });
        if (c?.media && tabId >= 0) {
          tabs.remember(tabId, { key: entryKey(c.url), url: c.url, media: c.media, kind: wireKind(c.media), mime: c.mime, size: 0, time: Date.now() });
          if (c.sniff) sniffer.offer(tabId, c.url);
        }
      }
      const t = tabs.get(tabId);
      return { found: t.found, captions: t.captions };
    }
    case "probe":
      return probePage(sender.url ?? "", sender.tab?.url ?? "", tabId);
    case "probeStream":
      return probe(String(m.url), true, tabId);
    case "download": {
      const d = await startDownload(m.item, tabId, m.page ?? sender.url ?? "", false);
      // The reply can come before the "added" broadcast: the mirror knows it from now on.
      if (d?.id && !mirror.get(d.id)) mirror.apply({ type: "added", download: d });
      return d;
    }
    case "have": {
      const tab = sender.tab ?? {};
      const reply = await conn.send({ type: "have", page: tab.url ?? "", title: tab.title ?? "", items: m.items ?? [] });
      return reply.have;
    }
    case "downloadOf":
      return mirror.get(String(m.id)) ?? null;
    case "control": {
      const allowed = ["pause", "resume", "retry", "remove", "open", "reveal"];
      if (!allowed.includes(m.action)) throw new Error("unknown command");
      await conn.send({ type: m.action, id: String(m.id), ...(m.action === "remove" ? { delete_file: Boolean(m.deleteFile) } : {}) });
      return null;
    }
    case "pageTitle":
      return pageTitleOf(tabId, sender.tab?.title ?? "");
    case "show":
      await conn.send({ type: "show", ...(m.id ? { id: String(m.id) } : {}) });
      return null;
    case "playlist":
      return openPlaylist([String(m.url)], tabId, m.open !== false, String(m.tmdb ?? tabs.get(tabId).tmdb ?? ""),
        Boolean(m.subscribe), await pageFeeds(tabId));
    case "grab":
      return grab(m, tabId);
    case "skipKey":
      leave.skipKey(Boolean(m.down), Date.now());
      return null;
    case "status": {
      const reply = await conn.send({ type: "ping" });
      const appBuild = String(reply.extension_build ?? "");
      return { ok: true, build: BUILD, appBuild, behind: appBuild !== "" && appBuild !== BUILD };
    }
  }
  throw new Error("unknown command");
}

// A clicked file link: taken when a look says it is a file.
async function grab(m: any, tabId: number): Promise<boolean> {
  const url = String(m.url ?? "");
  if (!isWebAddress(url)) return false;
  const { headers, cookies } = await credentials(url, m.page ?? "", tabId);
  const look = await conn.send({ type: "look", url, headers, cookies });
  if (!look.reached || look.page) return false;
  await startDownload({ url, kind: "http", filename: m.name ?? "", size: look.size ?? 0, checksum: m.checksum, checksumFiles: m.checksumFiles }, tabId, m.page ?? "", false);
  return true;
}

api.runtime.onMessage.addListener((m: any, sender: any, respond: (r: unknown) => void) => {
  if (!m || typeof m.cmd !== "string" || sender.id !== api.runtime.id) return false;
  command(m, sender).then(
    (value) => respond({ ok: true, value }),
    (err) => respond({ ok: false, error: String((err as Error)?.message ?? err) }),
  );
  return true;
});

// ---- the toolbar button and context menu ----

function refreshToolbar(): void {
  action.setTitle({ title: overlayHidden ? "Show download button" : "Hide download button" });
  void drawIcon(overlayHidden);
}

// The toolbar icon with a dot in its corner: green while the page button is shown, red while it
// is hidden.
async function drawIcon(hiddenNow: boolean): Promise<void> {
  try {
    const imageData: Record<string, ImageData> = {};
    for (const size of [16, 32]) {
      const bitmap = await createImageBitmap(await (await fetch(api.runtime.getURL(`icon-${size}.png`))).blob());
      const canvas = new OffscreenCanvas(size, size);
      const g2 = canvas.getContext("2d")!;
      g2.drawImage(bitmap, 0, 0, size, size);
      const r = size * 0.22;
      g2.beginPath();
      g2.arc(size - r - 0.5, size - r - 0.5, r, 0, 2 * Math.PI);
      g2.fillStyle = hiddenNow ? "#d32f2f" : "#2e7d32";
      g2.fill();
      g2.lineWidth = Math.max(1, size / 16);
      g2.strokeStyle = "#fff";
      g2.stroke();
      imageData[String(size)] = g2.getImageData(0, 0, size, size);
    }
    await action.setIcon({ imageData });
  } catch {
    // the plain icon stays
  }
}

// Open pages listen on "overlay" ports: each hears the state when it connects and on every change.
const overlayPorts = new Set<any>();
api.runtime.onConnect.addListener((port: any) => {
  if (port.name !== "overlay" || port.sender?.id !== api.runtime.id) return;
  overlayPorts.add(port);
  port.onDisconnect.addListener(() => overlayPorts.delete(port));
  void started.then(() => {
    if (overlayPorts.has(port)) port.postMessage({ hidden: overlayHidden });
  });
});

async function setOverlay(hiddenNow: boolean): Promise<void> {
  overlayHidden = hiddenNow;
  await api.storage.session?.set({ overlayHidden }).catch?.(() => {});
  refreshToolbar();
  for (const port of overlayPorts) {
    try {
      port.postMessage({ hidden: overlayHidden });
    } catch {
      overlayPorts.delete(port);
    }
  }
}

action.onClicked.addListener(async () => {
  await setOverlay(!overlayHidden);
});

api.runtime.onInstalled.addListener(async () => {
  await Promise.resolve(menus.removeAll()).catch(() => {});
  menus.create({ id: "link", title: "Download link with Zorv", contexts: ["link"] });
  menus.create({ id: "media", title: "Download this media with Zorv", contexts: ["video", "audio"] });
  menus.create({ id: "page", title: "Download from this page with Zorv", contexts: ["page"] });
  menus.create({ id: "all", title: "Download all links with Zorv…", contexts: ["page"] });
  menus.create({ id: "selected", title: "Download selected links with Zorv…", contexts: ["selection"] });
});

menus.onClicked.addListener(async (info: any, tab: any) => {
  const tabId = tab?.id ?? -1;
  try {
    if (info.menuItemId === "all" || info.menuItemId === "selected") {
      await openLinks(tabId, info.menuItemId === "selected");
      return;
    }
    const url = info.menuItemId === "link" ? info.linkUrl : info.menuItemId === "media" ? info.srcUrl : info.pageUrl;
    if (!isWebAddress(url)) throw new Error("Zorv can't download that");
    if (info.menuItemId !== "media" && listButton(url)) {
      if (!(await openPlaylist([url], tabId, true, "", false))) throw new Error("Zorv found nothing to download there");
      return;
    }
    const kind = (await conn.send({ type: "kind", url })).kind;
    if (info.menuItemId === "page") {
      const tmdb = tabs.get(tabId).tmdb ?? "";
      const feeds = await pageFeeds(tabId);
      const listFirst = kind === "ytdlp" || showPage(url) || tmdb !== "" || feeds.length > 0;
      if (listFirst && (await openPlaylist([url], tabId, true, tmdb, false, feeds))) return;
    }
    const item = kind === "ytdlp" ? { url, kind, format: BEST_FORMAT, sort: BEST_SORT } : { url, kind: "http" };
    await startDownload(item, tabId, info.pageUrl ?? "", false);
  } catch {
    showError(tabId);
  }
});

// ---- start ----

async function start(): Promise<void> {
  try {
    await tabs.load();
    const s = await api.storage.session?.get(["overlayHidden"]);
    overlayHidden = Boolean(s?.overlayHidden);
  } catch {
    // nothing kept
  }
  refreshToolbar();
  const old = await api.scripting.getRegisteredContentScripts?.().catch(() => []);
  const stale = (old ?? []).map((s: any) => s.id).filter((id: string) => id.startsWith("zorv-shown-"));
  if (stale.length) await api.scripting.unregisterContentScripts({ ids: stale }).catch(() => {});
  conn.attach();
  const open = await api.tabs.query({ url: ["http://*/*", "https://*/*"] }).catch(() => []);
  for (const t of open) void reinject(t.id);
}

// Puts the page script into the frames of a tab that lack a live copy of it: those open before the
// extension was installed or updated. The background script starts again whenever the browser
// stopped it while idle; a page's own copy then keeps serving it, with its shown button and its
// running download, so it is not replaced.
async function reinject(tabId: number): Promise<void> {
  try {
    const looked = await api.scripting.executeScript({
      target: { tabId, allFrames: true },
      func: () => {
        const live = (globalThis as any)[Symbol.for("zorv.page.live")];
        return typeof live === "function" && live() === true;
      },
    });
    const frameIds = (looked ?? []).filter((r: any) => r.result !== true).map((r: any) => r.frameId);
    if (frameIds.length) await api.scripting.executeScript({ target: { tabId, frameIds }, files: ["content.js"] });
  } catch {
    // a page the extension may not touch
  }
}

const started = start();
