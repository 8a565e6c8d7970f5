// The Subscriptions view: the followed lists with their status lines and actions, "Check all",
// the menu, the sheet that edits one, and the nudge to start Zorv at login.

import { useState } from "preact/hooks";
import { Modal } from "./modal";
import { ago, avatarLetter, capitalized, newEntryCounts, subscriptionColour } from "./pagerules";
import { useNow } from "./hooks";
import { setStartAtLogin } from "./settings";
import { FolderPick, Sidecar, sidecars } from "./sheets";
import { menuAt } from "./actions";
import { go, request, setFilter, showDialog, showMenu, type State, type Subscription, toast } from "./state";
import { SubscriptionsService } from "./api";

export const intervals = [1, 6, 12, 24, 168];

function every(hours: number): string {
  if (hours === 168) return "every week";
  if (hours === 24) return "every day";
  return hours === 1 ? "every hour" : `every ${hours} hours`;
}

// What a subscription's status line says.
export function subscriptionStatus(s: Subscription, fresh: number, now: number): string {
  let text: string;
  if (s.checking) text = "Looking for new ones…";
  else if (s.paused) text = "Paused";
  else if (s.error) text = s.waiting ? capitalized(s.error) : "Can't read it";
  else if (!s.checked) text = "Not looked at yet";
  else text = fresh > 0 ? `${fresh} new, ${ago(s.checked, now)}` : `Looked ${ago(s.checked, now)}`;
  if (!s.paused && !s.checking && !s.error && s.everyHours) text += ` · ${every(s.everyHours)}`;
  return text;
}

export function checkNow(st: State, list: Subscription[]): void {
  if (list.length === 0) return;
  void request(st, "global:checkall", async () => {
    for (const s of list) await SubscriptionsService.CheckNow(s.id);
    toast(st, list.length === 1 ? `Looking for what's new in ${list[0]!.title ?? ""}` : `Looking for what's new in ${list.length} subscriptions`);
  });
}

function unsubscribe(st: State, s: Subscription): void {
  void request(st, `sub:${s.id}:remove`, async () => {
    await SubscriptionsService.Remove(s.id);
    toast(st, `Unsubscribed from ${s.title ?? ""}; what it downloaded stays`, "good");
  });
}

function change(st: State, s: Subscription, fields: Partial<Subscription>): Promise<unknown> {
  const record = { ...s, ...fields };
  const { title, quality, directory, queue, naming, lyrics, captions, everyHours, paused, filters } = record;
  return request(st, `sub:${s.id}:change`, () =>
    SubscriptionsService.Change(s.id, { title, quality, directory, queue, naming, lyrics, captions, everyHours, paused, filters }));
}

export function subscriptionMenuEntries(st: State, id: string): Array<{ label: string; run: () => void }> {
  const s = st.subscriptions.value.find((x) => x.id === id);
  if (!s) return [];
  return [
    { label: "Check now", run: () => checkNow(st, [s]) },
    s.paused ? { label: "Resume", run: () => void change(st, s, { paused: false }) } : { label: "Pause", run: () => void change(st, s, { paused: true }) },
    { label: "Edit…", run: () => showDialog(st, { kind: "subscription", id }) },
    { label: "Show its downloads", run: () => ((setFilter(st, `subscription:${id}`)), go(st, "history")) },
    { label: "Open its page", run: () => void request(st, `sub:${id}:page`, () => SubscriptionsService.OpenPage(id)) },
    { label: "Unsubscribe", run: () => unsubscribe(st, s) },
  ];
}

export function SubscriptionsView({ st }: { st: State }) {
  const now = useNow(30_000);
  const all = st.subscriptions.value;
  const text = st.search.value.trim().toLowerCase();
  const link = /^https?:\/\/\S+$/i.test(text);
  const list = !text || link ? all : all.filter((s) => (s.title ?? "").toLowerCase().includes(text) || String(s.source ?? "").toLowerCase().includes(text));
  const login = st.startAtLogin.value;
  const nudge = login.available && !login.on && all.some((s) => !s.paused);
  if (all.length === 0) return <p class="empty">Paste a playlist link to subscribe to it</p>;
  const checkable = all.filter((s) => !s.paused && !s.checking);
  const counts = newEntryCounts(list, st.downloads.value, now);
  return (
    <div class="subscriptions">
      {nudge ? (
        <div class="question">
          <p>Subscriptions are checked only while Zorv runs. Start Zorv when you log in?</p>
          <button onClick={() => void setStartAtLogin(st, true)}>Start at login</button>
        </div>
      ) : null}
      <div class="tools">
        <button disabled={checkable.length === 0} onClick={() => checkNow(st, checkable)}>Check all</button>
      </div>
      <ul class="plain subs">
        {list.map((s) => {
          const fresh = counts.get(s.id) ?? 0;
          return (
            <li key={s.id} class="sub" data-subscription={s.id}>
              <span class="avatar" aria-hidden="true" style={{ background: subscriptionColour(s.id) }}>{avatarLetter(s.title)}</span>
              <span class="rowtext">
                <span class="name">{s.title ?? s.id}</span>
                <span class="status">{subscriptionStatus(s, fresh, now)}</span>
              </span>
              {s.checking ? <span class="spinner" aria-label="Checking" /> : null}
              {!s.paused && !s.checking ? <button onClick={() => checkNow(st, [s])}>Check now</button> : null}
              {s.paused ? <button onClick={() => void change(st, s, { paused: false })}>Resume</button> : null}
              <button onClick={() => showDialog(st, { kind: "subscription", id: s.id })}>Edit…</button>
              <button
                aria-label={`More for ${s.title ?? s.id}`}
                onClick={(e) => {
                  const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
                  showMenu(st, { kind: "subscription", id: s.id, ...menuAt(box) });
                }}
              >
                ⋯
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

interface Quality {
  id: string;
  label?: string;
  audioOnly?: boolean;
}

// The sheet of one subscription.
export function SubscriptionSheet({ st, id, close }: { st: State; id: string; close: () => void }) {
  const s = st.subscriptions.value.find((x) => x.id === id);
  const [form, setForm] = useState<Partial<Subscription>>({});
  if (!s) return null;
  const v = { ...s, ...form };
  const qualities = (Array.isArray(s.qualities) ? s.qualities : []) as Quality[];
  const wants = sidecars(qualities.find((q) => q.id === v.quality), !!s.podcast);
  const set = (f: Partial<Subscription>) => setForm({ ...form, ...f });
  const select = (e: Event) => (e.currentTarget as HTMLSelectElement).value;
  return (
    <Modal title={s.title ?? "Subscription"} onClose={close}>
      <div class="form">
        {s.error ? <p class="formerror">{s.waiting ? `Waiting for you: ${s.error}` : `Zorv couldn't read it lately: ${s.error}`}</p> : null}
        <label>Look for new ones
          <select value={String(v.everyHours ?? 24)} onChange={(e) => set({ everyHours: Number(select(e)) })}>
            {intervals.map((h) => <option key={h} value={String(h)}>{every(h)}</option>)}
          </select>
        </label>
        {qualities.length ? (
          <label>Quality
            <select value={String(v.quality ?? "")} onChange={(e) => set({ quality: select(e) })}>
              {qualities.map((q) => <option key={q.id} value={q.id}>{q.label ?? q.id}</option>)}
            </select>
          </label>
        ) : null}
        {wants.lyrics ? <Sidecar label="Lyrics" ext="lrc" value={String(v.lyrics ?? "")} onChange={(lyrics) => set({ lyrics })} /> : null}
        {wants.captions ? <Sidecar label="Subtitles" ext="srt" value={String(v.captions ?? "")} onChange={(captions) => set({ captions })} /> : null}
        <label>Folder <FolderPick st={st} value={String(v.directory ?? "")} onChange={(d) => set({ directory: d })} /></label>
        <label>Names <input value={String(v.naming ?? "")} onInput={(e) => set({ naming: (e.currentTarget as HTMLInputElement).value })} /></label>
        <label class="check"><input type="checkbox" checked={!!v.paused} onChange={(e) => set({ paused: (e.currentTarget as HTMLInputElement).checked })} /> Paused</label>
      </div>
      <div class="actions">
        <button onClick={() => checkNow(st, [s])} disabled={!!s.checking}>Check now</button>
        <button onClick={() => (unsubscribe(st, s), close())}>Stop following it; what it downloaded stays</button>
        <button onClick={close}>Cancel</button>
        <button class="primary" onClick={() => void change(st, s, form).then((r) => r !== undefined && close())}>Save</button>
      </div>
    </Modal>
  );
}
