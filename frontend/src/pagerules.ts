// The rules behind the settings, subscriptions, devices and tools pages that need no page: ages,
// avatar colours, the subtitle languages, shortcut changes, new entries of a subscription, the
// Tools folder's rules and the texts they lead to.

import { keyMap, shortcuts, type ShortcutId } from "./keys";

const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// How long ago a time was, both in milliseconds since 1970. A time ahead of now (another
// computer's clock) reads "just now" rather than a negative age.
export function ago(then: number, now: number): string {
  const s = Math.floor((now - then) / 1000);
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  if (s < 7 * 86400) return `${Math.floor(s / 86400)} d ago`;
  const d = new Date(then);
  return `${d.getDate()} ${months[d.getMonth()]}`;
}

// The 31-times hash of a text, kept to 32 bits unsigned.
export function hash31(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return h;
}

const hues = [14, 32, 48, 150, 190, 215, 260, 290, 330];
const subscriptionColours = ["#7a5af8", "#e0324b", "#0e9c88", "#d98a12", "#3b78d8", "#c2417e", "#4f8f2f"];

// The account avatar's hue, picked by the lower-cased address.
export function accountHue(address: string): number {
  return hues[hash31(address.toLowerCase()) % hues.length]!;
}

export function accountColour(address: string): string {
  return `oklch(0.62 0.14 ${accountHue(address)})`;
}

export function subscriptionColour(id: string): string {
  return subscriptionColours[hash31(id) % subscriptionColours.length]!;
}

// An avatar's letter: the first letter in capitals, or "?".
export function avatarLetter(text: string | undefined): string {
  const first = [...(text ?? "").trim()][0];
  return first ? first.toUpperCase() : "?";
}

// The subtitle languages by their English names; the engines name languages each their own way,
// so the page keeps its own table.
export const languageNames: Record<string, string> = {
  ar: "Arabic", bg: "Bulgarian", bn: "Bengali", ca: "Catalan", cs: "Czech", da: "Danish", de: "German", el: "Greek",
  en: "English", es: "Spanish", et: "Estonian", fa: "Persian", fi: "Finnish", fil: "Filipino", fr: "French", he: "Hebrew",
  hi: "Hindi", hr: "Croatian", hu: "Hungarian", id: "Indonesian", it: "Italian", ja: "Japanese", ko: "Korean",
  lt: "Lithuanian", lv: "Latvian", ms: "Malay", nl: "Dutch", no: "Norwegian", pl: "Polish", pt: "Portuguese",
  "pt-BR": "Portuguese (Brazil)", ro: "Romanian", ru: "Russian", sk: "Slovak", sl: "Slovenian", sr: "Serbian",
  sv: "Swedish", sw: "Swahili", ta: "Tamil", th: "Thai", tr: "Turkish", uk: "Ukrainian", ur: "Urdu", vi: "Vietnamese",
  "zh-Hans": "Chinese (Simplified)", "zh-Hant": "Chinese (Traditional)",
};

// The languages offered, with the current one when it is not among them, by English name.
export function languageChoices(current: string): Array<{ code: string; name: string }> {
  const codes = Object.keys(languageNames);
  if (current && !codes.includes(current)) codes.push(current);
  return codes
    .map((code) => ({ code, name: languageNames[code] ?? code }))
    .sort((a, b) => {
      const x = a.name.toLowerCase();
      const y = b.name.toLowerCase();
      return x < y ? -1 : x > y ? 1 : 0;
    });
}

// ---- shortcuts ----

// The stored "keys" map of a full map: only the shortcuts that differ from their defaults.
export function storedKeys(map: Record<ShortcutId, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const sc of shortcuts) if (map[sc.id] !== sc.combo) out[sc.id] = map[sc.id];
  return out;
}

export interface KeyChange {
  keys: Record<string, string>; // the new stored map
  taken?: ShortcutId; // the shortcut the combination was taken from
}

// Gives a shortcut a combination ("" turns it off). A combination another shortcut has is taken
// from that one, which is then off.
export function setShortcut(custom: Record<string, string> | undefined, id: ShortcutId, combo: string): KeyChange {
  const map = keyMap(custom);
  let taken: ShortcutId | undefined;
  if (combo) {
    for (const sc of shortcuts) {
      if (sc.id !== id && map[sc.id] === combo) {
        map[sc.id] = "";
        taken = sc.id;
      }
    }
  }
  map[id] = combo;
  return { keys: storedKeys(map), taken };
}

// Whether any shortcut differs from its default: what "Reset to defaults" waits for.
export function keysDiffer(custom: Record<string, string> | undefined): boolean {
  return Object.keys(storedKeys(keyMap(custom))).length > 0;
}

// What a key press in a listening picker means: a combination, "cancel" for Escape, or nothing
// for keys never taken as shortcuts (Up, Down and Tab keep their work) and lone modifiers.
export function pickerTakes(combo: string): string | "cancel" | null {
  if (combo === "Escape") return "cancel";
  if (!combo) return null;
  const key = combo.endsWith("++") ? "+" : combo.split("+").pop()!;
  if (key === "Escape" || key === "ArrowUp" || key === "ArrowDown" || key === "Tab") return null;
  return combo;
}

// ---- subscriptions ----

export interface SubscriptionCounts {
  id: string;
  last?: number;
  checked?: number;
}

export interface Created {
  subscription?: string;
  created?: unknown;
}

const day = 24 * 3600 * 1000;
const before = 5 * 60 * 1000;

// A subscription's new entries: none when it reports none or its last check is over a day old;
// else its downloads added since five minutes before that check, at most the number it reports.
export function newEntries(sub: SubscriptionCounts, downloads: Created[], now: number): number {
  return newEntryCounts([sub], downloads, now).get(sub.id) ?? 0;
}

// Every subscription's new entries by id, in one pass over the downloads (the sidebar badge and
// the list count hundreds of subscriptions over thousands of downloads every minute).
export function newEntryCounts(subs: SubscriptionCounts[], downloads: Created[], now: number): Map<string, number> {
  const counts = new Map<string, number>();
  const since = new Map<string, number>();
  for (const sub of subs) {
    const last = typeof sub.last === "number" ? sub.last : 0;
    const checked = typeof sub.checked === "number" ? sub.checked : 0;
    counts.set(sub.id, 0);
    if (last > 0 && checked > 0 && now - checked <= day) since.set(sub.id, checked - before);
  }
  if (since.size > 0) {
    for (const d of downloads) {
      const from = d.subscription === undefined ? undefined : since.get(d.subscription);
      if (from !== undefined && Number(d.created ?? 0) >= from) counts.set(d.subscription!, counts.get(d.subscription!)! + 1);
    }
  }
  for (const sub of subs) {
    const last = typeof sub.last === "number" ? sub.last : 0;
    counts.set(sub.id, Math.min(counts.get(sub.id)!, Math.max(last, 0)));
  }
  return counts;
}

// ---- the Tools folder ----

// Whether a path is a full one. The program reads a folder the page names from its own working
// folder, so a relative one (a setting or a stored choice typed by hand) would look over some
// other folder than the user meant: the Tools page works only on full paths.
export function fullPath(path: string): boolean {
  return path.startsWith("/");
}

const parentOf = (path: string) => {
  const at = path.lastIndexOf("/");
  return at <= 0 ? "/" : path.slice(0, at);
};

// The longest folder that holds every one of the files.
export function commonParent(files: string[]): string {
  if (files.length === 0) return "";
  let parts = parentOf(files[0]!).split("/");
  for (const f of files.slice(1)) {
    const other = parentOf(f).split("/");
    let i = 0;
    while (i < parts.length && i < other.length && parts[i] === other[i]) i++;
    parts = parts.slice(0, i);
  }
  const joined = parts.join("/");
  return joined === "" ? "/" : joined;
}

// Whether a download that finished at path lands in what the Tools page works on: among the
// dropped files when some are dropped, else directly in the folder, or anywhere inside it with
// "And inside".
export function landsIn(path: string, folder: string, deep: boolean, dropped: string[]): boolean {
  if (!path || !folder) return false;
  if (dropped.length > 0) return dropped.includes(path);
  if (parentOf(path) === folder) return true;
  const inside = folder.endsWith("/") ? folder : `${folder}/`;
  return deep && path.startsWith(inside);
}

// What a read was made for; the other tools read again only when it changed.
export function readFor(folder: string, deep: boolean, dropped: string[]): string {
  return JSON.stringify([folder, deep, [...dropped].sort()]);
}

// ---- texts ----

export function capitalized(text: string): string {
  return text ? text[0]!.toUpperCase() + text.slice(1) : text;
}

// The one toast after "Fix all".
export function fixAllSentence(fixed: number, again: number, failed: number): string {
  const parts: string[] = [];
  if (fixed > 0) parts.push(`fixed ${fixed}`);
  if (again > 0) parts.push(`${again} downloading again`);
  if (failed > 0) parts.push(`${failed} couldn't be fixed`);
  return capitalized(parts.join(", "));
}

// Whole seconds left of a wait that began when the view arrived.
export function waitLeft(arrived: number, wait: number, now: number): number {
  if (!(wait > 0)) return 0;
  return Math.max(0, Math.ceil((arrived + wait * 1000 - now) / 1000));
}

export function minutesSeconds(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}
