// The main window's one key handler, and the "data-keyboard" mark that shows focus rings only
// while the user moves with the keyboard.

import {
  cancelConfirmations, clearDone, mainAction, moveSelection, openDetails, openMenu, removeDownload,
  selectedDownload, toggleDownload,
} from "./actions";
import { comboOf, lookup, type ShortcutId } from "./keys";
import { go, request, select, setSearch, showCommandBox, showDialog, type State, toast, toggleSidebar } from "./state";
import { DownloadsService, QueuesService } from "./api";

export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) {
    return !["button", "submit", "reset", "checkbox", "radio", "range", "color", "file", "image"].includes(el.type);
  }
  return el instanceof HTMLElement && el.isContentEditable;
}

function isControl(el: Element | null): boolean {
  if (!el || el === document.body) return false;
  if (el instanceof HTMLButtonElement || el instanceof HTMLSelectElement || el instanceof HTMLAnchorElement) return true;
  if (el instanceof HTMLInputElement) return true;
  const role = el.getAttribute("role");
  return role !== null && ["button", "menuitem", "tab", "option", "checkbox", "switch", "link"].includes(role);
}

// The details pane sits beside the list: it is no overlay.
function overlayOpen(st: State): boolean {
  const dialog = st.dialog.value;
  return !!(st.menu.value || st.sheet.value || (dialog && dialog.kind !== "details") || st.countdown.value || st.commandBox.value);
}

// The search field, for the search shortcut.
function focusSearch(): void {
  const field = document.querySelector<HTMLInputElement>("input[type=search]");
  field?.focus();
  field?.select();
}

function runShortcut(st: State, id: ShortcutId): void {
  const views: Partial<Record<ShortcutId, Parameters<typeof go>[1]>> = {
    downloads: "downloads", subscriptions: "subscriptions", history: "history", tools: "tools", devices: "devices", queues: "queues",
  };
  const view = views[id];
  if (view) return go(st, view);
  switch (id) {
    case "add":
    case "paste":
      showCommandBox(st, { text: "" });
      return;
    case "search":
      return focusSearch();
    case "settings":
      return go(st, st.view.value === "settings" ? "downloads" : "settings");
    case "sidebar":
      return toggleSidebar(st);
    case "clearDone":
      return clearDone(st);
    default:
      break;
  }
  const d = selectedDownload(st);
  if (!d) return;
  const busy = (action: string) => `${d.id}:${action}`;
  switch (id) {
    case "open":
      return mainAction(st, d);
    case "reveal":
      if (d.status !== "pending") void request(st, busy("reveal"), () => DownloadsService.Reveal(d.id));
      return;
    case "watch":
      if (d.watch === "ready") void request(st, busy("watch"), () => DownloadsService.Watch(d.id, ""));
      return;
    case "toggle":
      return toggleDownload(st, d);
    case "startNow":
      if (d.status === "queued") void request(st, busy("startNow"), () => QueuesService.StartNow(d.id));
      return;
    case "copy":
      void request(st, busy("copy"), async () => {
        await DownloadsService.CopyLink(d.id);
        toast(st, "Link copied", "good");
      });
      return;
    case "rename":
      if (d.status !== "pending" && !d.gone) void request(st, busy("rename"), () => DownloadsService.OpenMove(d.id));
      return;
    case "refresh":
      if (d.refreshable) showDialog(st, { kind: "refresh", id: d.id });
      return;
    case "menu":
      return openMenu(st, d);
    case "remove":
      return removeDownload(st, d);
    default:
      return;
  }
}

function escape(st: State): void {
  if (cancelConfirmations(st)) return;
  if (st.dialog.value?.kind === "details") return openDetails(st, false);
  if (st.search.value) {
    setSearch(st, "");
    return;
  }
  select(st, "");
}

export function handleKey(st: State, e: KeyboardEvent): void {
  if (e.defaultPrevented) return;
  if (overlayOpen(st)) {
    if (e.key === "Escape" && st.commandBox.value) {
      showCommandBox(st, null);
      e.preventDefault();
    }
    return;
  }
  const target = document.activeElement;
  if ((e.key === " " || e.key === "Enter") && isControl(target) && !isTextField(target)) return;
  const typing = isTextField(target);
  const combo = comboOf(e);
  const id = lookup(combo, st.keys.value, typing);
  if (id) {
    e.preventDefault();
    runShortcut(st, id);
    return;
  }
  if (typing) return;
  if (st.view.value === "settings") {
    // Escape outside a field, with nothing open over the view, leaves Settings.
    if (combo === "Escape") {
      e.preventDefault();
      go(st, "downloads");
    }
    return;
  }
  const inSidebar = !!(target && target.closest("nav"));
  switch (combo) {
    case "Escape":
      escape(st);
      break;
    case "ArrowUp":
    case "ArrowDown":
      if (inSidebar) return;
      moveSelection(st, combo === "ArrowDown" ? 1 : -1);
      break;
    case "ContextMenu":
    case "Shift+F10": {
      const d = selectedDownload(st);
      if (d) openMenu(st, d);
      break;
    }
    case "ArrowRight":
    case "ArrowLeft":
      if (inSidebar) return;
      openDetails(st, combo === "ArrowRight");
      break;
    default:
      return;
  }
  e.preventDefault();
}

// Marks the root while the keyboard is in use: from a key press to the next pointer press.
export function trackKeyboard(root: HTMLElement): void {
  window.addEventListener("keydown", () => root.setAttribute("data-keyboard", ""), true);
  window.addEventListener("pointerdown", () => root.removeAttribute("data-keyboard"), true);
}
