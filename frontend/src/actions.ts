// What the page does for the user: the actions behind shortcuts and buttons that the shell owns.

import { batch } from "@preact/signals";
import { shownOrder } from "./rows";
import { confirmClearing, confirmRemoving, type Download, request, select, showDialog, showMenu, type State, toast } from "./state";
import { DownloadsService } from "./api";

const confirmMs = 3000;
let removeTimer: ReturnType<typeof setTimeout> | undefined;
let clearTimer: ReturnType<typeof setTimeout> | undefined;

export function selectedDownload(st: State): Download | undefined {
  const id = st.selected.value;
  return id ? st.rows.get(id)?.value : undefined;
}

const key = (d: Download, action: string) => `${d.id}:${action}`;
const dl = (st: State, d: Download, action: string, run: () => Promise<unknown>) => request(st, key(d, action), run);

// The row's main action: open, details, choose a place, compare, where else, refresh, or show in
// the folder, by what the download needs.
export function mainAction(st: State, d: Download): void {
  if (d.status === "done" && !d.gone) void dl(st, d, "open", () => DownloadsService.Open(d.id));
  else if (d.status === "done") showDialog(st, { kind: "details", id: d.id });
  else if (d.status === "pending") void dl(st, d, "choose", () => DownloadsService.Choose(d.id));
  else if (d.status === "there") showDialog(st, { kind: "compare", id: d.id });
  else if (d.where) showDialog(st, { kind: "where", id: d.id });
  else if (d.expired) showDialog(st, { kind: "refresh", id: d.id });
  else void dl(st, d, "reveal", () => DownloadsService.Reveal(d.id));
}

// Removing asks for a second press within three seconds.
export function removeDownload(st: State, d: Download): void {
  clearTimeout(removeTimer);
  if (st.confirmRemove.value === d.id) {
    confirmRemoving(st, "");
    void dl(st, d, "remove", () => DownloadsService.Remove(d.id, false));
    return;
  }
  confirmRemoving(st, d.id);
  const active = d.status !== "done" && d.status !== "pending" && d.status !== "there";
  toast(st, d.status === "done" ? "Press again to remove it; the file stays" : active ? "Press again to cancel and remove it" : "Press again to remove it");
  removeTimer = setTimeout(() => {
    if (st.confirmRemove.value === d.id) confirmRemoving(st, "");
  }, confirmMs);
}

// Clearing finished downloads asks for a second press within three seconds: in History every
// finished download, elsewhere those of "Done today".
export function clearDone(st: State): void {
  clearTimeout(clearTimer);
  const which = st.view.value === "history" ? "all" : "today";
  if (st.confirmClear.value === which) {
    confirmClearing(st, "");
    if (which === "all") {
      void request(st, "global:clear", () => DownloadsService.ClearDone());
    } else {
      const midnight = new Date();
      midnight.setHours(0, 0, 0, 0);
      const today = st.downloads.value.filter((d) => {
        const at = typeof d.finished === "number" && d.finished > 0 ? d.finished : Number(d.created ?? 0);
        return d.status === "done" && at >= midnight.getTime();
      });
      void request(st, "global:clear", async () => {
        for (const d of today) await DownloadsService.Remove(d.id, false);
      });
    }
    return;
  }
  confirmClearing(st, which);
  toast(st, "Press again to clear them");
  clearTimer = setTimeout(() => {
    if (st.confirmClear.value === which) confirmClearing(st, "");
  }, confirmMs);
}

export function cancelConfirmations(st: State): boolean {
  if (st.confirmRemove.value) {
    confirmRemoving(st, "");
    return true;
  }
  if (st.confirmClear.value) {
    confirmClearing(st, "");
    return true;
  }
  return false;
}

// Up and Down follow the rows in the order the view shows them.
export function moveSelection(st: State, step: number): void {
  const list = shownOrder(st);
  if (list.length === 0) return;
  const at = list.findIndex((d) => d.id === st.selected.value);
  const next = at < 0 ? (step > 0 ? 0 : list.length - 1) : Math.min(list.length - 1, Math.max(0, at + step));
  select(st, list[next]!.id);
}

// Opens a download's menu at its ⋯ button (the one given, else the row's own), or under the row
// when the row draws none.
export function openMenu(st: State, d: Download, button?: HTMLElement): void {
  const row = document.querySelector<HTMLElement>(`[data-download="${CSS.escape(d.id)}"]`);
  const anchor = button ?? row?.querySelector<HTMLElement>("button.more") ?? null;
  const box = (anchor ?? row)?.getBoundingClientRect();
  if (anchor && box && box.width > 0) {
    showMenu(st, { kind: "download", id: d.id, ...menuAt(box) });
    return;
  }
  showMenu(st, { kind: "download", id: d.id, x: box ? box.left + 24 : 80, y: box ? box.bottom : 80 });
}

// Where a menu opened by a button goes: under it, its right edge at the button's right edge, or
// above it when there is no room below.
export function menuAt(box: DOMRect): { x: number; y: number; right: true; above: number } {
  return { x: box.right, y: box.bottom, right: true, above: box.top };
}

// Toggle: pause a downloading or queued one, settle one that waits for the user, resume a paused
// or failed one.
export function toggleDownload(st: State, d: Download): void {
  if (d.status === "downloading" || d.status === "queued") void dl(st, d, "pause", () => DownloadsService.Pause(d.id));
  else if (d.where) showDialog(st, { kind: "where", id: d.id });
  else if (d.expired) showDialog(st, { kind: "refresh", id: d.id });
  else if (d.status === "paused" || d.status === "error") void dl(st, d, "resume", () => DownloadsService.Resume(d.id));
}

export function openDetails(st: State, open: boolean): void {
  const id = st.selected.value;
  batch(() => {
    if (open && id) showDialog(st, { kind: "details", id });
    else if (!open && st.dialog.value?.kind === "details") showDialog(st, null);
  });
}
