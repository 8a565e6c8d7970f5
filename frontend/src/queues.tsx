// The queues view (the queue pane and the chosen queue's downloads), the queue menu, the queue
// sheet for making, editing and deleting a queue, and the when-done countdown strip.

import { useEffect, useState } from "preact/hooks";
import { DownloadsList, QueueRun } from "./downloads";
import { formatCount } from "./format";
import {
  clampNumber, countdownLeft, formFromQueue, moveQueue, parseClock, queueFromForm, scheduleSummary, sheetProblem, whenDoneChoices,
  type QueueRecord, type SheetForm,
} from "./queuesheet";
import { menuAt } from "./actions";
import { go, putQueues, type Queue, request, setFilter, showDialog, showMenu, type State, toast } from "./state";
import { QueuesService } from "./api";

const weekdays = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const short = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

// A queue's standing: running (with how many), when it starts, or stopped.
export function standing(q: QueueRecord, runningCount: number, now: Date): string {
  if (q.running) return runningCount > 0 ? `${runningCount} running` : "Running";
  const s = q.schedule;
  const at = s?.on ? parseClock(s.start ?? "") : null;
  if (!s || !at) return "Stopped";
  for (let ahead = 0; ahead < 8; ahead++) {
    const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() + ahead, at.h, at.m);
    if ((s.days?.length && !s.days.includes(day.getDay())) || day.getTime() <= now.getTime()) continue;
    return ahead < 2 ? `Starts ${s.start}` : `Starts ${weekdays[day.getDay()]} ${s.start}`;
  }
  return `Starts ${s.start}`;
}

// Moves a queue up or down: the list shows the new order at once and goes back when Arrange fails.
export function arrange(st: State, id: string, step: -1 | 1): void {
  const before = st.queues.value;
  const order = moveQueue(before.map((q) => q.id), id, step);
  if (!order) return;
  const byId = new Map(before.map((q) => [q.id, q]));
  putQueues(st, order.map((x) => byId.get(x)!));
  void request(st, "global:arrange", async () => {
    try {
      await QueuesService.Arrange(order);
    } catch (e) {
      putQueues(st, before);
      throw e;
    }
  });
}

export function queueMenuEntries(st: State, id: string): Array<{ label: string; run: () => void }> {
  const q = st.queues.value.find((x) => x.id === id);
  if (!q) return [];
  const ids = st.queues.value.map((x) => x.id);
  const out: Array<{ label: string; run: () => void }> = [];
  const key = `queue:${id}:run`;
  if (q.running) out.push({ label: "Stop", run: () => void request(st, key, () => QueuesService.Stop(id)) });
  else out.push({ label: "Start now", run: () => void request(st, key, () => QueuesService.Start(id)) });
  out.push({ label: "Edit…", run: () => showDialog(st, { kind: "queue", id }) });
  out.push({ label: "Open in Queues", run: () => (setFilter(st, `queue:${id}`), go(st, "queues")) });
  out.push({ label: "Reverse", run: () => void request(st, `queue:${id}:reverse`, () => QueuesService.Reverse(id)) });
  if (moveQueue(ids, id, -1)) out.push({ label: "Move up", run: () => arrange(st, id, -1) });
  if (moveQueue(ids, id, 1)) out.push({ label: "Move down", run: () => arrange(st, id, 1) });
  if (id !== "main") out.push({ label: "Delete…", run: () => showDialog(st, { kind: "queue", id, deleting: true }) });
  return out;
}

const openQueueMenu = (st: State, id: string, e: MouseEvent) => {
  const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
  showMenu(st, { kind: "queue", id, ...menuAt(box) });
};

export function QueuesView({ st }: { st: State }) {
  const id = st.filter.value.startsWith("queue:") ? st.filter.value.slice(6) : "main";
  const queues: QueueRecord[] = st.queues.value;
  const q = queues.find((x) => x.id === id);
  const now = new Date();
  const count = (qid: string, statuses: string[]) =>
    st.downloads.value.filter((d) => (d.queue || "main") === qid && statuses.includes(d.status)).length;
  return (
    <div class="queues">
      <nav class="queuepane" aria-label="Queues">
        {queues.map((x) => {
          const left = count(x.id, ["queued", "downloading", "pausing", "paused"]);
          return (
            <button key={x.id} class="queueitem" aria-current={x.id === id ? "true" : undefined} onClick={() => setFilter(st, `queue:${x.id}`)}
              onContextMenu={(e) => (e.preventDefault(), openQueueMenu(st, x.id, e))}>
              <span class="name">{x.name}</span>
              <span class="dim">{standing(x, count(x.id, ["downloading"]), now)}</span>
              {left ? <span class="badge">{formatCount(left)}</span> : null}
            </button>
          );
        })}
        <button onClick={() => showDialog(st, { kind: "queue", id: "" })}>New queue</button>
      </nav>
      <div class="queuemain">
        {q ? (
          <header class="queuehead">
            <h2>{q.name}</h2>
            <span class="dim">{standing(q, count(q.id, ["downloading"]), now)} · {count(q.id, ["queued", "downloading", "pausing", "paused"])} left</span>
            <div class="tools">
              <QueueRun st={st} id={q.id} />
              <button onClick={() => showDialog(st, { kind: "queue", id: q.id })}>Edit</button>
              <button aria-haspopup="menu" onClick={(e) => openQueueMenu(st, q.id, e)}>More</button>
            </div>
          </header>
        ) : null}
        <DownloadsList st={st} />
      </div>
    </div>
  );
}

// ---- the queue sheet ----

interface Field {
  name: string;
  about?: string;
}

function NameChips({ fields, onPick }: { fields: unknown; onPick: (name: string) => void }) {
  const set = (fields && typeof fields === "object" ? fields : {}) as Record<string, Field[] | null>;
  const names = [...new Set(Object.values(set).flatMap((l) => (Array.isArray(l) ? l : []).map((f) => f.name)))];
  if (!names.length) return null;
  return (
    <div class="chips" role="group" aria-label="Name fields">
      {names.map((n) => <button key={n} type="button" onClick={() => onPick(`{${n}}`)}>{n}</button>)}
    </div>
  );
}

export function QueueSheet({ st, id, moving, close }: { st: State; id: string; moving?: string[]; close: () => void }) {
  const before = st.queues.value.find((q) => q.id === id) ?? null;
  const [f, setF] = useState<SheetForm>(() => formFromQueue(before));
  const set = (patch: Partial<SheetForm>) => setF((old) => ({ ...old, ...patch }));
  const problem = sheetProblem(f);
  const main = f.id === "main";
  const save = () =>
    void request(st, "global:queue", async () => {
      const saved = await QueuesService.Save(queueFromForm(f, before));
      if (!f.id) toast(st, `Made the queue ${saved?.name ?? f.name.trim()}`, "good");
      if (moving?.length && saved?.id) await QueuesService.Move(moving, saved.id);
      close();
    });
  const text = (label: string, key: keyof SheetForm, more: Record<string, unknown> = {}) => (
    <label class="field">
      <span>{label}</span>
      <input aria-label={label} value={String(f[key])} onInput={(e) => set({ [key]: (e.currentTarget as HTMLInputElement).value })} {...more} />
    </label>
  );
  return (
    <div class="form">
      {!main ? text("Name", "name") : null}
      {text("Naming", "naming")}
      <NameChips fields={st.nameFields.value} onPick={(t) => set({ naming: f.naming + t })} />
      {text("Downloads at once", "atOnce", { inputMode: "numeric" })}
      <label class="check">
        <input type="checkbox" checked={f.scheduled} onChange={(e) => set({ scheduled: (e.currentTarget as HTMLInputElement).checked })} />
        <span>Run on a schedule</span>
        {!f.scheduled ? <span class="dim">{main ? "Off: Main runs all the time" : "Off: it runs when you press Start, or a list or subscription adds to it"}</span> : null}
      </label>
      {f.scheduled ? (
        <>
          {text("Start", "start")}
          {text("Stop", "stop")}
          <div class="chips" role="group" aria-label="Days">
            {short.map((d, i) => (
              <label key={d}><input type="checkbox" checked={f.days[i]} onChange={(e) => set({ days: f.days.map((x, j) => (j === i ? (e.currentTarget as HTMLInputElement).checked : x)) })} />{d}</label>
            ))}
          </div>
          <p class="dim">{scheduleSummary(f, new Date())}</p>
        </>
      ) : null}
      {text("Retries", "retries", { inputMode: "numeric" })}
      {text("Seconds between tries", "retryWait", { inputMode: "numeric", disabled: clampNumber(f.retries, 0, 20, 3) === 0 })}
      <label class="check">
        <input type="checkbox" checked={f.limited} onChange={(e) => set({ limited: (e.currentTarget as HTMLInputElement).checked })} />
        <span>Speed limit</span>
        <span class="dim">For this queue's downloads together</span>
      </label>
      {f.limited ? (
        <span class="namebox">
          <input aria-label="Speed" value={f.speed} onInput={(e) => set({ speed: (e.currentTarget as HTMLInputElement).value })} />
          <select aria-label="Unit" value={f.unit} onChange={(e) => set({ unit: (e.currentTarget as HTMLSelectElement).value as "KB" | "MB" })}>
            <option value="KB">KB/s</option>
            <option value="MB">MB/s</option>
          </select>
        </span>
      ) : null}
      <label class="field">
        <span>When done</span>
        <select aria-label="When done" value={f.whenDone} onChange={(e) => set({ whenDone: (e.currentTarget as HTMLSelectElement).value })}>
          {whenDoneChoices.map(([v, label]) => <option key={v} value={v}>{label}</option>)}
        </select>
      </label>
      {problem ? <p class="formerror">{problem}</p> : null}
      <div class="actions">
        <button onClick={close}>Cancel</button>
        <button class="primary" disabled={!!problem || st.busy.value.has("global:queue")} onClick={save}>Save</button>
      </div>
    </div>
  );
}

export function DeleteQueue({ st, id, close }: { st: State; id: string; close: () => void }) {
  const q = st.queues.value.find((x) => x.id === id);
  const [drop, setDrop] = useState(false);
  if (!q) return null;
  const run = () =>
    void request(st, `queue:${id}:delete`, async () => {
      await QueuesService.Delete(id, drop);
      toast(st, drop ? `Deleted ${q.name} and its downloads` : `Deleted ${q.name}; its downloads are in Main`, "good");
      close();
    });
  return (
    <div class="form">
      <label class="check"><input type="radio" name="keep" checked={!drop} onChange={() => setDrop(false)} /><span>Keep its unfinished downloads in Main</span></label>
      <label class="check"><input type="radio" name="keep" checked={drop} onChange={() => setDrop(true)} /><span>Delete them too</span></label>
      <div class="actions">
        <button onClick={close}>Cancel</button>
        <button class="primary" onClick={run}>Delete</button>
      </div>
    </div>
  );
}

// ---- the countdown strip ----

const actionWords: Record<string, string> = { sleep: "put the computer to sleep", shutdown: "shut down the computer", quit: "quit" };

export function CountdownStrip({ st }: { st: State }) {
  const c = st.countdown.value;
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!c) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [c]);
  if (!c) return null;
  return (
    <div class="countdown" role="alert">
      <span>{c.name} is done. Zorv will {actionWords[c.action ?? ""] ?? c.action} in {countdownLeft(c.at ?? "", now)}</span>
      <button onClick={() => void request(st, "global:countdown", () => QueuesService.CancelCountdown())}>Cancel</button>
      <button class="primary" onClick={() => void request(st, "global:countdown", () => QueuesService.ActNow())}>Do it now</button>
    </div>
  );
}
