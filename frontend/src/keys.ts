// Keyboard shortcuts: the 22 shortcuts with their defaults, key combinations as text, how they
// are shown, and finding the shortcut a key press means.

export type ShortcutId =
  | "add" | "paste" | "search"
  | "open" | "reveal" | "watch" | "toggle" | "startNow" | "copy" | "rename" | "refresh" | "menu" | "remove"
  | "clearDone"
  | "downloads" | "subscriptions" | "history" | "tools" | "devices" | "queues" | "settings" | "sidebar";

export interface Shortcut {
  id: ShortcutId;
  label: string;
  combo: string; // the default
  typing: boolean; // also works in a text field, when held with Ctrl, Alt or Super
}

export interface ShortcutGroup {
  title: string;
  shortcuts: Shortcut[];
}

const s = (id: ShortcutId, label: string, combo: string, typing = false): Shortcut => ({ id, label, combo, typing });

export const shortcutGroups: ShortcutGroup[] = [
  {
    title: "Adding and finding",
    shortcuts: [s("add", "Add a link", "Ctrl+K", true), s("paste", "Add the copied link", "Ctrl+V"), s("search", "Search downloads", "Ctrl+F", true)],
  },
  {
    title: "The selected download",
    shortcuts: [
      s("open", "Open it", "Enter"),
      s("reveal", "Show it in its folder", "Ctrl+Enter"),
      s("watch", "Watch it while it downloads", "Ctrl+Space"),
      s("toggle", "Pause or resume it", "Space"),
      s("startNow", "Start it now, if it is queued", "Ctrl+Shift+S"),
      s("copy", "Copy its link", "Ctrl+C"),
      s("rename", "Rename or move it", "Ctrl+R"),
      s("refresh", "Refresh its link, when it expired", "Ctrl+L"),
      s("menu", "Open its menu", "Ctrl+M"),
      s("remove", "Remove it", "Ctrl+D"),
    ],
  },
  { title: "The list", shortcuts: [s("clearDone", "Clear the finished downloads", "Ctrl+Shift+D", true)] },
  {
    title: "The window",
    shortcuts: [
      s("downloads", "Show the downloads", "Ctrl+1", true),
      s("subscriptions", "Show the subscriptions", "Ctrl+2", true),
      s("history", "Show the history", "Ctrl+3", true),
      s("tools", "Show the tools", "Ctrl+4", true),
      s("devices", "Show the devices", "Ctrl+5", true),
      s("queues", "Show the queues", "Ctrl+6", true),
      s("settings", "Open Settings", "Ctrl+,", true),
      s("sidebar", "Collapse or expand the sidebar", "Ctrl+\\", true),
    ],
  },
];

export const shortcuts: Shortcut[] = shortcutGroups.flatMap((g) => g.shortcuts);

export type KeyMap = Record<ShortcutId, string>;

// Each shortcut's combination: the user's from the settings' "keys" map (an empty text turns it
// off), else its default.
export function keyMap(custom: Record<string, string> | undefined | null): KeyMap {
  const map = {} as KeyMap;
  for (const sc of shortcuts) {
    const mine = custom?.[sc.id];
    map[sc.id] = typeof mine === "string" ? mine : sc.combo;
  }
  return map;
}

// The parts of a key press that make its combination.
export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const modifierKeys = new Set(["Control", "Alt", "AltGraph", "Shift", "Meta", "OS", "Super", "Hyper", "CapsLock", "Fn"]);

// The combination of a key press, such as "Ctrl+Shift+S"; empty for a press of modifiers only.
export function comboOf(e: KeyPress): string {
  if (!e.key || modifierKeys.has(e.key) || e.key === "Unidentified" || e.key === "Dead") return "";
  let key: string;
  let shiftCounts: boolean;
  if (e.key === " ") {
    key = "Space";
    shiftCounts = false;
  } else if ([...e.key].length === 1) {
    key = e.key.toUpperCase();
    shiftCounts = e.key.toUpperCase() !== e.key.toLowerCase();
  } else {
    key = e.key;
    shiftCounts = true;
  }
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey && shiftCounts) parts.push("Shift");
  if (e.metaKey) parts.push("Super");
  parts.push(key);
  return parts.join("+");
}

// Splits a combination into its modifiers and key ("Ctrl++" is Ctrl with the plus key).
export function splitCombo(combo: string): string[] {
  if (!combo) return [];
  if (combo === "+") return ["+"];
  if (combo.endsWith("++")) return [...combo.slice(0, -2).split("+").filter(Boolean), "+"];
  return combo.split("+");
}

const shown: Record<string, string> = {
  Escape: "Esc", ArrowUp: "↑", ArrowDown: "↓", ArrowLeft: "←", ArrowRight: "→", Control: "Ctrl", Meta: "Super",
};

// A combination's parts as the page shows them on keycaps.
export function displayCombo(combo: string): string[] {
  return splitCombo(combo).map((p) => shown[p] ?? p);
}

const typingModifiers = new Set(["Ctrl", "Alt", "Super"]);

// The shortcut a combination means. In a text field only shortcuts marked for typing count, and
// only when held with Ctrl, Alt or Super. An empty combination means nothing.
export function lookup(combo: string, keys: KeyMap, typing: boolean): ShortcutId | undefined {
  if (!combo) return undefined;
  if (typing && !splitCombo(combo).slice(0, -1).some((m) => typingModifiers.has(m))) return undefined;
  for (const sc of shortcuts) {
    if (keys[sc.id] !== combo) continue;
    if (typing && !sc.typing) continue;
    return sc.id;
  }
  return undefined;
}
