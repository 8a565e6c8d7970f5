// The download views: the downloads list (heroes, sections, rows), History, the download menu and
// the details pane. Rows are windowed: only those near the scrolled place are drawn.

import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { clearDone, mainAction, openMenu, removeDownload } from "./actions";
import { categories, categoryOf, formatSize, formatTime } from "./format";
import {
  buttons, cancellable, draggable, dragType, dropIds, dropOrder, paneState, shortPath, shownNow, statusLine, watchText,
  type Button, type Section,
} from "./rows";
import { displayCombo } from "./keys";
import { type Download, request, select, showCommandBox, showDialog, showMenu, type State, toast } from "./state";
import { DevicesService, DownloadsService, type Player, QueuesService, SystemService } from "./api";

const rowHeight = 56;
const headHeight = 40;
const heroHeight = 92;
const stillAbove = 24;
// How far beyond the list's visible part rows are drawn, above and below.
const overscan = 400;

const isBusy = (st: State, id: string) => [...st.busy.value].some((k) => k.startsWith(`${id}:`));
const dl = (st: State, d: Download, action: string, run: () => Promise<unknown>) => request(st, `${d.id}:${action}`, run);
const nameOf = (d: Download) => d.name || d.title || d.url || d.id;
const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

// ---- actions behind buttons and menu entries ----

export function redownload(st: State, d: Download): void {
  void request(st, `${d.id}:redownload`, async () => {
    await DownloadsService.Redownload(d.id);
    toast(st, `Downloading ${nameOf(d)} again`, "good");
  });
}

function runButton(st: State, d: Download, b: Button): void {
  switch (b) {
    case "save": return void dl(st, d, "choose", () => DownloadsService.Choose(d.id));
    case "compare": showDialog(st, { kind: "compare", id: d.id }); return;
    case "skip": return void request(st, `${d.id}:settle`, () => DownloadsService.Settle(d.id, "skip"));
    case "where": showDialog(st, { kind: "where", id: d.id }); return;
    case "refresh": showDialog(st, { kind: "refresh", id: d.id }); return;
    case "retry": return void dl(st, d, "resume", () => DownloadsService.Resume(d.id));
    case "startNow": return void request(st, `${d.id}:startNow`, () => QueuesService.StartNow(d.id));
    case "pause": return void dl(st, d, "pause", () => DownloadsService.Pause(d.id));
    case "redownload": return redownload(st, d);
    case "remove": return removeDownload(st, d);
    case "open": return void dl(st, d, "open", () => DownloadsService.Open(d.id));
    case "reveal": return void dl(st, d, "reveal", () => DownloadsService.Reveal(d.id));
  }
}

const buttonText: Record<Button, string> = {
  save: "Save…", compare: "Compare…", skip: "Skip", where: "Try again…", refresh: "Refresh link…", retry: "Try again",
  startNow: "Start now", pause: "Pause", redownload: "Download again", remove: "Remove", open: "Open", reveal: "Show in folder",
};

// ---- rows ----

// A ring over the row's picture: filled to a fraction (0 to 1), or an arc that turns when the
// fraction isn't known.
function Ring({ fraction }: { fraction?: number }) {
  const turning = fraction === undefined;
  const filled = turning ? 25 : Math.round(Math.min(1, Math.max(0, fraction)) * 100);
  return (
    <svg class={turning ? "ring turning" : "ring"} viewBox="0 0 32 32" aria-hidden="true">
      <circle class="track" cx="16" cy="16" r="11" pathLength={100} />
      {filled > 0 ? <circle class="arc" cx="16" cy="16" r="11" pathLength={100} stroke-dasharray={`${filled} 100`} transform="rotate(-90 16 16)" /> : null}
    </svg>
  );
}

// The download's standing as the glyph shows it: a ring while queued, the progress ring while
// downloading (turning during a stage, or while the size is unknown), a turning ring while
// pausing or removing, a clock while it waits for the user, a barred circle when gone, a
// failure mark for a failed download or a bad checksum, a check when done and sound.
export function glyphMark(d: Download): { ring?: "empty" | number | "turning"; mark?: string } {
  const c = d.check;
  const size = Number(d.size ?? 0);
  if (d.status === "queued") return { ring: "empty" };
  if (d.status === "downloading") {
    if (d.stage || !(size > 0)) return { ring: "turning" };
    return { ring: Number(d.done ?? 0) / size };
  }
  if (d.status === "pausing" || d.status === "removing") return { ring: "turning" };
  if (d.status === "pending" || d.status === "there" || d.where || (d.expired && d.status !== "done")) return { mark: "◷" };
  if (d.status === "done" && d.gone) return { mark: "⊘" };
  if (d.status === "error" || c?.result === "mismatch" || c?.result === "failed") return { mark: "!" };
  if (d.status === "done") return { mark: "✓" };
  return {};
}

// The row's picture: the download's own, which the program serves under "/art/", else the
// category's tile; the status mark sits over it.
function Glyph({ st, d, off }: { st: State; d: Download; off: boolean }) {
  const tile = categories[categoryOf(d.name ?? "", d.label, d.kind)];
  const art = typeof d.art === "string" && d.art.startsWith("/art/") ? d.art : "";
  const cat = { ...tile, tile: art ? `center / cover no-repeat url(${JSON.stringify(art)}), ${tile.tile}` : tile.tile };
  if (d.status === "paused") {
    return (
      <button class="glyph" style={{ background: cat.tile, color: cat.ink }} aria-label={`Resume ${nameOf(d)}`} disabled={off}
        onClick={(e) => (e.stopPropagation(), void dl(st, d, "resume", () => DownloadsService.Resume(d.id)))}>▶</button>
    );
  }
  const { ring, mark } = glyphMark(d);
  return (
    <span class="glyph" style={{ background: cat.tile, color: cat.ink }} aria-hidden="true">
      {ring === undefined ? (mark ?? cat.label.slice(0, 1)) : <Ring fraction={typeof ring === "number" ? ring : ring === "empty" ? 0 : undefined} />}
    </span>
  );
}

function Actions({ st, d }: { st: State; d: Download }) {
  const off = isBusy(st, d.id) || d.status === "pausing" || d.status === "removing";
  const watch = watchText(d);
  const stop = (e: Event) => e.stopPropagation();
  return (
    <div class="rowactions" onClick={stop} onDblClick={stop}>
      {buttons(d).map((b) => (
        <button key={b} disabled={off} onClick={() => runButton(st, d, b)}>
          {b === "remove" && st.confirmRemove.value === d.id ? "Press again" : buttonText[b]}
        </button>
      ))}
      {watch ? <button disabled={off || d.watch !== "ready"} onClick={() => void dl(st, d, "watch", () => DownloadsService.Watch(d.id, ""))}>{watch}</button> : null}
      {cancellable(d) ? (
        <button disabled={off} onClick={() => removeDownload(st, d)}>{st.confirmRemove.value === d.id ? "Press again" : "Cancel and remove"}</button>
      ) : null}
      <button class="more" aria-label={`Menu for ${nameOf(d)}`} aria-haspopup="menu" onClick={(e) => openMenu(st, d, e.currentTarget as HTMLElement)}>⋯</button>
    </div>
  );
}

interface DragState {
  queue: string;
  before: string; // the row the drop lands before; "" for the end
}

// A row reads its download's own signal: a change of progress redraws this row and nothing else.
function Row(props: { st: State; d: Download; pos: number; of: number; hero?: boolean; drag?: DragState | null }) {
  const { st, pos, of, hero, drag } = props;
  const d = st.rows.get(props.d.id)?.value ?? props.d;
  const selected = st.selected.value === d.id;
  const busy = isBusy(st, d.id);
  const lit = st.lit.value.has(d.id);
  const cls = ["row", hero ? "hero" : "", selected ? "selected" : "", lit ? "lit" : "", drag?.before === d.id ? "dropbefore" : ""].filter(Boolean).join(" ");
  const onDragStart = (e: DragEvent) => {
    if (!e.dataTransfer) return;
    e.dataTransfer.setData(dragType, JSON.stringify([d.id]));
    e.dataTransfer.effectAllowed = "move";
  };
  return (
    <div
      role="listitem"
      class={cls}
      data-download={d.id}
      aria-setsize={of}
      aria-posinset={pos}
      aria-current={selected ? "true" : undefined}
      tabIndex={selected ? 0 : -1}
      draggable={!hero && draggable(d, busy)}
      onDragStart={onDragStart}
      onClick={() => select(st, d.id)}
      onDblClick={() => mainAction(st, d)}
      onContextMenu={(e) => {
        e.preventDefault();
        select(st, d.id);
        showMenu(st, { kind: "download", id: d.id, x: e.clientX, y: e.clientY });
      }}
    >
      <Glyph st={st} d={d} off={busy} />
      <div class="rowtext">
        <span class="name">{nameOf(d)}</span>
        <span class="status">{statusLine(d)}</span>
      </div>
      <Actions st={st} d={d} />
    </div>
  );
}

// ---- the windowed list ----

type Item =
  | { kind: "hero"; d: Download }
  | { kind: "head"; section: Section }
  | { kind: "row"; d: Download; section: Section };

const itemHeight = (it: Item) => (it.kind === "hero" ? heroHeight : it.kind === "head" ? headHeight : rowHeight);

// Where each item starts, each row's place counted from 1 (section heads don't count), and the
// height of them all: worked out once per list, not on every scroll.
function place(items: Item[]): { offsets: number[]; positions: number[]; total: number } {
  const offsets: number[] = [];
  const positions: number[] = [];
  let total = 0;
  let pos = 0;
  for (const it of items) {
    if (it.kind !== "head") pos++;
    offsets.push(total);
    positions.push(pos);
    total += itemHeight(it);
  }
  return { offsets, positions, total };
}

// The first item that starts at or below y (offsets ascend).
function firstBelow(offsets: number[], y: number): number {
  let lo = 0;
  let hi = offsets.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid]! < y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function SectionHead({ st, s }: { st: State; s: Section }) {
  const tools: ComponentChildren[] = [];
  if (s.key === "needs") {
    const there = s.rows.filter((d) => d.status === "there").length;
    if (there > 1) {
      const settle = (how: "skip" | "replace" | "both", word: string) =>
        void request(st, "global:settle", async () => {
          const n = await DownloadsService.SettleAll(how);
          toast(st, `${word} ${plural(typeof n === "number" ? n : there, "file")}`, "good");
        });
      tools.push(<button key="skip" onClick={() => settle("skip", "Skipped")}>Skip all {there}</button>);
      tools.push(<button key="replace" onClick={() => settle("replace", "Replacing")}>Replace all</button>);
    }
  } else if (s.queue === "main") {
    if (s.rows.some((d) => d.status === "downloading")) {
      tools.push(<button key="pause" onClick={() => void request(st, "global:pauseAll", () => DownloadsService.PauseAll())}>Pause all</button>);
    } else if (s.rows.some((d) => d.status === "paused")) {
      tools.push(<button key="resume" onClick={() => void request(st, "global:resumeAll", () => DownloadsService.ResumeAll())}>Resume all</button>);
    }
  } else if (s.queue) {
    tools.push(<QueueRun key="run" st={st} id={s.queue} />);
    tools.push(<button key="edit" onClick={() => showDialog(st, { kind: "queue", id: s.queue! })}>Edit</button>);
  } else if (s.key === "today") {
    tools.push(<button key="clear" onClick={() => clearDone(st)}>{st.confirmClear.value === "today" ? "Press again" : "Clear completed"}</button>);
  } else if (s.key === "history") {
    tools.push(<button key="clear" onClick={() => clearDone(st)}>{st.confirmClear.value === "all" ? "Press again" : "Clear all"}</button>);
  }
  return (
    <div class="sectionhead" role="presentation">
      <h2>{s.title} <span class="count">{s.rows.length}</span></h2>
      <div class="tools">{tools}</div>
    </div>
  );
}

// "Stop" for a running queue, "Start now" for a stopped one.
export function QueueRun({ st, id }: { st: State; id: string }) {
  const q = st.queues.value.find((x) => x.id === id);
  const key = `queue:${id}:run`;
  const busy = st.busy.value.has(key);
  return q?.running ? (
    <button disabled={busy} onClick={() => void request(st, key, () => QueuesService.Stop(id))}>Stop</button>
  ) : (
    <button disabled={busy} onClick={() => void request(st, key, () => QueuesService.Start(id))}>Start now</button>
  );
}

// The toast after downloads moved into a queue.
export function movedText(n: number, queue: string): string {
  return n === 1 ? `Moved to ${queue}` : `Moved ${n} downloads to ${queue}`;
}

// Drops on a queue's section: the dragged downloads not yet in the queue move into it, then the
// queue takes the order rows-before, dragged, rest.
export function dropInto(st: State, queue: string, rows: string[], ids: string[], before: string): void {
  if (ids.length === 0) return;
  const outside = ids.filter((id) => (st.rows.get(id)?.value.queue || "main") !== queue);
  void request(st, `queue:${queue}:drop`, async () => {
    if (outside.length) await QueuesService.Move(outside, queue);
    await QueuesService.Reorder(queue, dropOrder(rows, ids, before));
    if (outside.length) toast(st, movedText(outside.length, st.queues.value.find((q) => q.id === queue)?.name ?? queue), "good");
  });
}

function List({ st, items, label, count }: { st: State; items: Item[]; label: string; count: number }) {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  // The list's height starts as the window's, which it can't exceed and which is known without a
  // layout: the first drawing covers the list, and its size is read once laid out, without
  // forcing a layout of its own. A list a little shorter than the height held (less than the
  // rows drawn beyond it) keeps it, so that the first frame isn't drawn twice for a few rows.
  const [height, setHeight] = useState(() => (typeof innerHeight === "number" && innerHeight > 0 ? innerHeight : 800));
  const [drag, setDrag] = useState<DragState | null>(null);
  const { offsets, positions, total } = useMemo(() => place(items), [items]);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const now = el.clientHeight || 800;
      setHeight((held) => (now <= held && now > held - overscan ? held : now));
    };
    if (typeof ResizeObserver === "undefined") return void measure();
    const watcher = new ResizeObserver(measure);
    watcher.observe(el);
    return () => watcher.disconnect();
  }, []);
  // The selection stays in view, and keeps the focus when the list had it.
  const selected = st.selected.value;
  useLayoutEffect(() => {
    const el = box.current;
    const at = items.findIndex((it) => it.kind !== "head" && it.d.id === selected);
    if (!el || at < 0) return;
    const y = offsets[at]!;
    const h = itemHeight(items[at]!);
    if (y < el.scrollTop) el.scrollTop = y;
    else if (y + h > el.scrollTop + el.clientHeight) el.scrollTop = y + h - el.clientHeight;
    setTop(el.scrollTop);
    const active = document.activeElement;
    if (active === document.body || (active && el.contains(active) && active.getAttribute("role") === "listitem")) {
      requestAnimationFrame(() => el.querySelector<HTMLElement>(`[data-download="${CSS.escape(selected)}"]`)?.focus());
    }
  }, [selected]);

  const over = (e: DragEvent, s: Section, before: string) => {
    if (!s.queue || !e.dataTransfer?.types.includes(dragType)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
    if (drag?.queue !== s.queue || drag.before !== before) setDrag({ queue: s.queue, before });
  };
  const drop = (e: DragEvent, s: Section) => {
    const at = drag;
    setDrag(null);
    if (!s.queue || !e.dataTransfer?.types.includes(dragType)) return;
    e.preventDefault();
    dropInto(st, s.queue, s.rows.map((d) => d.id), dropIds(e.dataTransfer.getData(dragType)), at?.queue === s.queue ? at.before : "");
  };

  // The first drawing holds only the rows in view, so that they reach the screen sooner; the
  // rows drawn beyond it for scrolling come with the next frame.
  const [beyond, setBeyond] = useState(0);
  useEffect(() => {
    const f = requestAnimationFrame(() => setBeyond(overscan));
    return () => cancelAnimationFrame(f);
  }, []);
  const drawn: ComponentChildren[] = [];
  for (let i = firstBelow(offsets, top - beyond - heroHeight); i < items.length; i++) {
    const it = items[i]!;
    const y = offsets[i]!;
    if (y > top + height + beyond) break;
    if (y + itemHeight(it) < top - beyond) continue;
    const style = { transform: `translateY(${y}px)`, height: `${itemHeight(it)}px` };
    if (it.kind === "head") {
      drawn.push(
        <div key={`h:${it.section.key}`} class="item" style={style}
          onDragOver={(e) => over(e, it.section, it.section.rows[0]?.id ?? "")} onDrop={(e) => drop(e, it.section)}>
          <SectionHead st={st} s={it.section} />
        </div>,
      );
      continue;
    }
    const section = it.kind === "row" ? it.section : undefined;
    const onOver = (e: DragEvent) => {
      if (!section) return;
      const box2 = (e.currentTarget as HTMLElement).getBoundingClientRect();
      const after = e.clientY > box2.top + box2.height / 2;
      const at = section.rows.findIndex((d) => d.id === it.d.id);
      over(e, section, after ? (section.rows[at + 1]?.id ?? "") : it.d.id);
    };
    drawn.push(
      <div key={`${it.kind}:${it.d.id}`} class="item" style={style} onDragOver={onOver} onDrop={(e) => section && drop(e, section)}>
        <Row st={st} d={it.d} pos={positions[i]!} of={count} hero={it.kind === "hero"} drag={drag} />
      </div>,
    );
  }
  return (
    <div class="scroller" ref={box} onScroll={(e) => setTop((e.currentTarget as HTMLElement).scrollTop)} onDragLeave={(e) => e.currentTarget === e.target && setDrag(null)}>
      <div role="list" aria-label={`${label}: ${count}`} class={count > stillAbove ? "rows still" : "rows"} style={{ height: `${total}px` }}>
        {drawn}
      </div>
    </div>
  );
}

function Empty({ st, nothing }: { st: State; nothing: string }) {
  const search = st.search.value.trim();
  const filter = st.filter.value;
  if (!st.ready.value) return <p class="empty">Starting…</p>;
  if (search) return <p class="empty">Nothing matches “{search}”</p>;
  if (filter.startsWith("subscription:")) {
    const sub = st.subscriptions.value.find((s) => s.id === filter.slice(13));
    return <p class="empty">Nothing from {sub?.title ?? filter.slice(13)} yet</p>;
  }
  if (filter.startsWith("queue:")) {
    const q = st.queues.value.find((x) => x.id === filter.slice(6));
    return <p class="empty">Nothing in {q?.name ?? filter.slice(6)}: pick it as the queue when you add a download</p>;
  }
  if (nothing) return <p class="empty">{nothing}</p>;
  const paste = st.keys.value.paste;
  return (
    <div class="empty">
      <p>Paste a link {paste ? <span class="keys">{displayCombo(paste).map((k) => <kbd key={k}>{k}</kbd>)}</span> : null}</p>
      <button class="primary" onClick={() => showCommandBox(st, { text: "" })}>Add a link</button>
    </div>
  );
}

// The downloads list, History, and the queue view's list of one queue.
export function DownloadsList({ st }: { st: State }) {
  const { heroes: top, sections: secs } = shownNow(st);
  const items: Item[] = top.map((d): Item => ({ kind: "hero", d }));
  for (const s of secs) {
    items.push({ kind: "head", section: s });
    for (const d of s.rows) items.push({ kind: "row", d, section: s });
  }
  const history = st.view.value === "history";
  if (items.length === 0) return <Empty st={st} nothing={history ? "Nothing finished yet" : ""} />;
  const count = items.filter((it) => it.kind !== "head").length;
  return <List st={st} items={items} label={history ? "History" : "Downloads"} count={count} />;
}

// ---- the download menu ----

interface Entry {
  label: string;
  run: () => void;
}

export function menuEntries(st: State, d: Download): Entry[] {
  const out: Entry[] = [];
  const add = (label: string, run: () => void) => out.push({ label, run });
  const done = d.status === "done";
  if (done && !d.gone) add("Open", () => void dl(st, d, "open", () => DownloadsService.Open(d.id)));
  if (done && d.gone) add("Download again", () => redownload(st, d));
  add("Details", () => (select(st, d.id), showDialog(st, { kind: "details", id: d.id })));
  if (d.watch) {
    const players = st.players.value.filter((p) => p && typeof p.name === "string");
    const ready = d.watch === "ready";
    const watch = (p: Pick<Player, "id">) => () => ready && void dl(st, d, "watch", () => DownloadsService.Watch(d.id, p.id ?? ""));
    if (players.length === 0) add("Watch now", watch({ id: "" }));
    for (const p of players) add(`Watch in ${p.name}`, watch(p));
    add("Copy stream address", () => void request(st, `${d.id}:stream`, async () => {
      await DownloadsService.CopyStreamAddress(d.id);
      toast(st, "Stream address copied: paste it into any player", "good");
    }));
  }
  if (d.status === "pending") add("Choose where to save…", () => void dl(st, d, "choose", () => DownloadsService.Choose(d.id)));
  else add("Show in folder", () => void dl(st, d, "reveal", () => DownloadsService.Reveal(d.id)));
  if (d.status !== "pending" && !d.gone) add("Rename or move…", () => void dl(st, d, "rename", () => DownloadsService.OpenMove(d.id)));
  add("Copy link", () => void request(st, `${d.id}:copy`, async () => {
    await DownloadsService.CopyLink(d.id);
    toast(st, "Link copied", "good");
  }));
  if (d.refreshable) add("Refresh link…", () => showDialog(st, { kind: "refresh", id: d.id }));
  if (done && !d.gone) {
    add("Check checksum…", () => showDialog(st, { kind: "check", id: d.id }));
    const devices = st.devices.value?.computers ?? [];
    for (const c of devices) {
      add(`Send to ${c.name || c.id}`, () => void request(st, `${d.id}:send`, () => DevicesService.SendDownloads(c.id, [d.id])));
    }
  }
  if (d.status === "downloading" || d.status === "queued") add("Pause", () => void dl(st, d, "pause", () => DownloadsService.Pause(d.id)));
  else if (d.status === "paused") add("Resume", () => void dl(st, d, "resume", () => DownloadsService.Resume(d.id)));
  if (d.where) add("Try again…", () => showDialog(st, { kind: "where", id: d.id }));
  else if (d.status === "error") add("Try again", () => void dl(st, d, "resume", () => DownloadsService.Resume(d.id)));
  const queues = st.queues.value;
  if (queues.length > 1 && !done) {
    add("Start now", () => void request(st, `${d.id}:startNow`, () => QueuesService.StartNow(d.id)));
    add("First in its queue", () => void request(st, `${d.id}:front`, () => QueuesService.ToFront(d.id)));
    for (const q of queues) {
      if (q.id === (d.queue || "main")) continue;
      add(`Move to ${q.name}`, () => void request(st, `${d.id}:move`, async () => {
        await QueuesService.Move([d.id], q.id);
        toast(st, movedText(1, q.name), "good");
      }));
    }
    add("Move to a new queue…", () => showDialog(st, { kind: "queue", id: "", moving: [d.id] }));
  }
  if (done) {
    add("Remove from list", () => removeDownload(st, d));
    if (!d.gone) add("Delete file", () => void request(st, `${d.id}:delete`, async () => {
      await DownloadsService.Remove(d.id, true);
      toast(st, `Deleted ${nameOf(d)}`, "good");
    }));
  } else {
    add("Cancel and remove", () => removeDownload(st, d));
  }
  return out;
}

// ---- details ----

const samplesKept = 120;

export function Details({ st }: { st: State }) {
  const dialog = st.dialog.value;
  const id = dialog?.kind === "details" ? dialog.id : "";
  const d = id ? st.rows.get(id)?.value : undefined;
  const [samples, setSamples] = useState<number[]>([]);
  const [said, setSaid] = useState<Array<{ at: number; text: string }>>([]);
  // The activity is read on opening and every second while the download runs; the speed is
  // sampled every second while it downloads.
  useEffect(() => {
    setSamples([]);
    setSaid([]);
    if (!id) return;
    let live = true;
    const read = () =>
      DownloadsService.Activity(id).then(
        (lines) => live && setSaid(Array.isArray(lines) ? lines : []),
        () => {},
      );
    void read();
    const timer = setInterval(() => {
      const now = st.rows.get(id)?.value;
      if (!now) return;
      if (now.status === "downloading") setSamples((s) => [...s, Number(now.speed ?? 0)].slice(-samplesKept));
      if (now.status === "downloading" || now.status === "pausing") void read();
    }, 1000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [id]);
  if (!d) return null;
  const max = Math.max(1, ...samples);
  const graph = samples.map((v, i) => `${(i * 240) / (samplesKept - 1)},${40 - (v * 40) / max}`).join(" ");
  const copyAll = () => void request(st, `${d.id}:copyLog`, async () => {
    await SystemService.CopyText(said.map((l) => `${new Date(l.at).toLocaleTimeString()} ${l.text}`).join("\n"));
    toast(st, "Copied what it said", "good");
  });
  const facts: Array<[string, string]> = [
    ["Status", paneState(d)],
    ["Size", Number(d.size) > 0 ? formatSize(Number(d.size)) : "Not known"],
    ["Folder", shortPath(String(d.directory ?? ""), st.home.value)],
    ["From", String(d.url ?? "")],
    ["Added", d.created ? new Date(Number(d.created)).toLocaleString() : ""],
    ["Finished", Number(d.finished) > 0 ? new Date(Number(d.finished)).toLocaleString() : ""],
    ["Time left", typeof d.eta === "number" ? formatTime(d.eta) : ""],
  ];
  return (
    <aside class="details" aria-label={`Details of ${nameOf(d)}`}>
      <h2>{nameOf(d)}</h2>
      {samples.length > 0 || d.status === "downloading" ? (
        <svg class="graph" viewBox="0 0 240 40" role="img" aria-label="Speed over the last two minutes">
          <polyline points={graph} fill="none" stroke="currentColor" />
        </svg>
      ) : null}
      <dl>
        {facts.filter(([, v]) => v).map(([k, v]) => (
          <div key={k}><dt>{k}</dt><dd>{v}</dd></div>
        ))}
      </dl>
      <div class="tools">
        {d.refreshable ? <button onClick={() => showDialog(st, { kind: "refresh", id: d.id })}>Refresh link…</button> : null}
        {d.status !== "pending" ? <button onClick={() => void dl(st, d, "reveal", () => DownloadsService.Reveal(d.id))}>Show in folder</button> : null}
        <button onClick={() => void request(st, `${d.id}:copy`, async () => {
          await DownloadsService.CopyLink(d.id);
          toast(st, "Link copied", "good");
        })}>Copy link</button>
        {d.status === "done" && d.check ? <button onClick={() => void dl(st, d, "check", () => DownloadsService.Check(d.id, ""))}>Check against the known checksum</button> : null}
        {d.status === "done" ? <button onClick={() => showDialog(st, { kind: "check", id: d.id })}>Check checksum…</button> : null}
        {d.status === "done" ? <button onClick={() => redownload(st, d)}>Download again</button> : null}
      </div>
      <h3>What it said <button onClick={copyAll}>Copy all of it</button></h3>
      <ol class="activity">
        {said.map((l, i) => <li key={i}><time>{new Date(l.at).toLocaleTimeString()}</time> {l.text}</li>)}
      </ol>
    </aside>
  );
}
