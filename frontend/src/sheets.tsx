// The playlist and link sheets: the program opens them with "sheet:changed", the page shows the
// list or the links, and the user picks what to download.

import { useEffect, useState } from "preact/hooks";
import { formatSize, formatTime } from "./format";
import { Modal } from "./modal";
import { shortPath } from "./rows";
import { request, type State } from "./state";
import type * as api from "./api";
import { LinksService, PlaylistsService, SettingsService, SystemService } from "./api";

interface Entry {
  url?: string;
  title?: string;
  duration?: number;
  group?: string;
  waiting?: boolean;
  unavailable?: boolean;
}

type PlaylistView = api.PlaylistView;

// Lyrics or subtitles: in the file (the empty text), a separate file beside it, or off.
export function Sidecar({ label, ext, value, onChange }: { label: string; ext: string; value: string; onChange: (v: string) => void }) {
  return (
    <label>{label}
      <select value={value} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}>
        <option value="">In the file</option><option value={ext}>Separate .{ext}</option><option value="off">Off</option>
      </select>
    </label>
  );
}

// Which of lyrics and subtitles a list's files take at a quality: lyrics for songs (a sound-only
// quality of a list that is no podcast), subtitles for videos; a podcast's published files neither.
export function sidecars(quality: { audioOnly?: boolean } | undefined, podcast: boolean): { lyrics: boolean; captions: boolean } {
  const sound = !!quality?.audioOnly;
  return { lyrics: sound && !podcast, captions: !sound && !podcast };
}

// The ticks for "Download only what comes after": the entries after the listed page's own, those
// that can be downloaded.
export function ticksAfter(entries: Entry[], current: number): boolean[] {
  return entries.map((e, i) => i > current && !e.unavailable && !e.waiting);
}

// The sheet's head line: the list's title, site and size, the parts it has joined by " · ".
export function listFacts(title: string | undefined, site: string | undefined, entries: number): string {
  return [title?.trim(), site?.trim(), entries === 1 ? "1 entry" : `${entries} entries`].filter(Boolean).join(" · ");
}

const closeSheet = (st: State, id: string) => void request(st, "global:sheet", () => SystemService.CloseSheet(id));

// The folder picker shared by the sheets: the places and another folder.
export function FolderPick({ st, value, onChange }: { st: State; value: string; onChange: (v: string) => void }) {
  const [places, setPlaces] = useState<string[]>([]);
  useEffect(() => void SettingsService.Places().then((p) => setPlaces(Array.isArray(p) ? p : []), () => {}), []);
  const choose = () =>
    void request(st, "global:folder", async () => {
      const picked = await SettingsService.ChooseFolder(value);
      if (typeof picked === "string" && picked) onChange(picked);
    });
  return (
    <span class="namebox">
      <select aria-label="Folder" value={value} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}>
        {[...new Set([value, ...places])].filter(Boolean).map((p) => <option key={p} value={p}>{shortPath(p, st.home.value)}</option>)}
      </select>
      <button onClick={choose}>Another folder…</button>
    </span>
  );
}

function QueuePick({ st, value, onChange }: { st: State; value: string; onChange: (v: string) => void }) {
  if (st.queues.value.length < 2) return null;
  return (
    <select aria-label="Queue" value={value} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}>
      {st.queues.value.map((q) => <option key={q.id} value={q.id}>{q.name}</option>)}
    </select>
  );
}

function Playlist({ st, id, onNote }: { st: State; id: string; onNote: (note: string) => void }) {
  const [view, setView] = useState<PlaylistView | null>(null);
  const [ticked, setTicked] = useState<boolean[]>([]);
  const [marks, setMarks] = useState<string[]>([]);
  const [quality, setQuality] = useState("");
  const [folder, setFolder] = useState("");
  const [queue, setQueue] = useState("main");
  const [naming, setNaming] = useState("");
  const [follow, setFollow] = useState(false);
  const [lyrics, setLyrics] = useState("");
  const [captions, setCaptions] = useState("");
  useEffect(() => {
    void request(st, "global:sheet", async () => {
      const v = await PlaylistsService.Get(id);
      setView(v);
      setTicked((v.entries ?? []).map((e) => !e.unavailable && !e.waiting));
      setQuality(v.quality ?? v.qualities?.[0]?.id ?? "");
      setFolder(v.folder ?? "");
      setNaming(v.naming ?? "");
      setCaptions(v.captions ?? "");
    });
  }, [id]);
  useEffect(() => {
    if (!view) return;
    void PlaylistsService.Have(id, quality, folder, naming).then((m) => setMarks(Array.isArray(m) ? m : []), () => {});
  }, [view, quality, folder, naming]);
  if (!view) return <p class="dim">Reading the list…</p>;
  const entries = view.entries ?? [];
  const n = ticked.filter(Boolean).length;
  const q = st.queues.value.find((x) => x.id === queue);
  const label = n === 0 ? (follow ? "Subscribe" : "Tick some first")
    : queue !== "main" && q ? `Add them to ${q.name}` : follow ? `Download ${n} and subscribe` : `Download ${n}`;
  const wants = sidecars(view.qualities?.find((x) => x.id === quality), !!view.podcast || quality === "published");
  const current = view.current ?? -1;
  const download = () =>
    void request(st, "global:sheet", async () => {
      const pick = {
        entries: ticked.flatMap((t, i) => (t ? [i] : [])), quality, directory: folder, queue, queueName: q?.name ?? "",
        naming, lyrics: wants.lyrics ? lyrics : "", captions: wants.captions ? captions : "", follow, everyHours: 0,
      };
      const added = await PlaylistsService.Download(id, pick);
      if (added?.note) onNote(added.note);
    });
  const kind = (["songs", "videos", "episodes", "any"] as const).find((k) => k === view.kind);
  const fields = (kind && view.fields?.[kind]) ?? [];
  return (
    <div class="form">
      <p>{listFacts(view.title, view.site, entries.length)}</p>
      <ul class="entries">
        {entries.map((e, i) => (
          <li key={i}>
            <label class="check">
              <input type="checkbox" disabled={e.unavailable} checked={!!ticked[i]} onChange={(ev) => setTicked(ticked.map((t, j) => (j === i ? (ev.currentTarget as HTMLInputElement).checked : t)))} />
              <span>{e.title || e.url}{e.duration ? ` · ${formatTime(e.duration)}` : ""}
                {e.unavailable ? <em> Private or removed</em> : e.waiting ? <em> Not out yet</em> : marks[i] === "zorv" ? <em> In Zorv</em> : marks[i] === "file" ? <em> In the folder</em> : null}</span>
            </label>
          </li>
        ))}
      </ul>
      {view.qualities?.length ? (
        <select aria-label="Quality" value={quality} onChange={(e) => setQuality((e.currentTarget as HTMLSelectElement).value)}>
          {view.qualities.map((x) => <option key={x.id} value={x.id}>{x.label}</option>)}
        </select>
      ) : null}
      {current >= 0 && current < entries.length - 1 ? (
        <button onClick={() => setTicked(ticksAfter(entries, current))}>Download only what comes after</button>
      ) : null}
      {wants.lyrics ? <Sidecar label="Lyrics" ext="lrc" value={lyrics} onChange={setLyrics} /> : null}
      {wants.captions ? <Sidecar label="Subtitles" ext="srt" value={captions} onChange={setCaptions} /> : null}
      <FolderPick st={st} value={folder} onChange={setFolder} />
      <QueuePick st={st} value={queue} onChange={setQueue} />
      <input aria-label="Naming" value={naming} onInput={(e) => setNaming((e.currentTarget as HTMLInputElement).value)} />
      {fields?.length ? <div class="chips">{fields.map((f) => <button key={f.name} onClick={() => setNaming(naming + `{${f.name}}`)}>{f.name}</button>)}</div> : null}
      {view.canFollow && !view.following ? (
        <label class="check"><input type="checkbox" checked={follow} onChange={(e) => setFollow((e.currentTarget as HTMLInputElement).checked)} /><span>Follow the list for new entries</span></label>
      ) : null}
      <div class="actions">
        <button onClick={() => closeSheet(st, id)}>Cancel</button>
        <button class="primary" disabled={n === 0 && !follow} onClick={download}>{label}</button>
      </div>
    </div>
  );
}

interface Link {
  url: string;
  text?: string;
  name?: string;
  group?: string;
  size?: number;
  server?: string;
  dir?: string;
}

const groups: Array<[string, string]> = [
  ["archives", "Archives"], ["programs", "Programs"], ["videos", "Videos"], ["audio", "Audio"], ["documents", "Documents"],
  ["images", "Images"], ["videoPages", "Video pages"], ["pages", "Web pages"], ["other", "Other"],
];

function Links({ st, id }: { st: State; id: string }) {
  const [view, setView] = useState<{ title?: string; links?: Link[] | null; folder?: string; note?: string } | null>(null);
  const [links, setLinks] = useState<Link[]>([]);
  const [have, setHave] = useState<boolean[]>([]);
  const [ticked, setTicked] = useState<Set<number>>(new Set());
  const [pages, setPages] = useState(false);
  const [hideHad, setHideHad] = useState(false);
  const [folder, setFolder] = useState("");
  const [queue, setQueue] = useState("main");
  const [keepFolders, setKeepFolders] = useState(false);
  useEffect(() => {
    void request(st, "global:sheet", async () => {
      const v = await LinksService.Get(id);
      setView(v);
      setLinks(v.links ?? []);
      setFolder(v.folder ?? "");
      const h = await LinksService.Have(id).catch(() => []);
      setHave(Array.isArray(h) ? h : []);
    });
  }, [id]);
  if (!view) return <p class="dim">Long lists take a little while.</p>;
  const shown = (i: number, l: Link) => (pages || (l.group !== "pages" && l.group !== "videoPages")) && !(hideHad && have[i]);
  const look = (indexes: number[]) =>
    void request(st, "global:look", async () => {
      const got = await LinksService.Look(id, indexes);
      if (!Array.isArray(got)) return;
      const next = [...links];
      indexes.forEach((i, k) => got[k] && (next[i] = got[k]!));
      setLinks(next);
    });
  const download = () =>
    void request(st, "global:sheet", () => LinksService.Download(id, { entries: [...ticked].sort((a, b) => a - b), directory: folder, queue, keepFolders }));
  return (
    <div class="form">
      <p><b>{view.title}</b></p>
      <div class="tools">
        <label class="check"><input type="checkbox" checked={pages} onChange={(e) => setPages((e.currentTarget as HTMLInputElement).checked)} /><span>Web pages</span></label>
        <label class="check"><input type="checkbox" checked={hideHad} onChange={(e) => setHideHad((e.currentTarget as HTMLInputElement).checked)} /><span>Hide what Zorv has</span></label>
        <button onClick={() => look([...ticked])} disabled={!ticked.size}>Look at them</button>
      </div>
      {groups.map(([g, title]) => {
        const rows = links.map((l, i) => [l, i] as const).filter(([l, i]) => (l.group || "other") === g && shown(i, l));
        if (!rows.length) return null;
        return (
          <section key={g} aria-label={title}>
            <h3>{title}</h3>
            {rows.map(([l, i]) => (
              <label key={i} class="check">
                <input type="checkbox" checked={ticked.has(i)} onChange={(e) => {
                  const next = new Set(ticked);
                  if ((e.currentTarget as HTMLInputElement).checked) next.add(i);
                  else next.delete(i);
                  setTicked(next);
                }} />
                <span>{l.server || l.name || l.url}{l.size ? ` · ${formatSize(l.size)}` : ""}{have[i] ? <em> In Zorv</em> : null}</span>
              </label>
            ))}
          </section>
        );
      })}
      <FolderPick st={st} value={folder} onChange={setFolder} />
      {links.some((l) => l.dir) ? (
        <label class="check"><input type="checkbox" checked={keepFolders} onChange={(e) => setKeepFolders((e.currentTarget as HTMLInputElement).checked)} /><span>Keep the page's folders</span></label>
      ) : null}
      <QueuePick st={st} value={queue} onChange={setQueue} />
      <div class="actions">
        <button onClick={() => closeSheet(st, id)}>Cancel</button>
        <button class="primary" disabled={!ticked.size} onClick={download}>Download {ticked.size}</button>
      </div>
    </div>
  );
}

// The current sheet. A list still being read shows its address, then why reading failed; only a
// listed id is asked for. A download answered with a note keeps the sheet up to show it.
export function Sheets({ st }: { st: State }) {
  const sheet = st.sheet.value;
  const [note, setNote] = useState("");
  if (note) {
    return (
      <Modal title="Playlist" onClose={() => setNote("")}>
        <p role="status">{note}</p>
        <div class="actions"><button onClick={() => setNote("")}>Close</button></div>
      </Modal>
    );
  }
  if (!sheet?.kind || typeof sheet.id !== "string") return null;
  const id = sheet.id;
  const close = () => closeSheet(st, id);
  if (id.startsWith("reading-")) {
    const error = typeof sheet.error === "string" ? sheet.error : "";
    return (
      <Modal title="Reading the list" onClose={close}>
        <p>{String(sheet.reading ?? "")}</p>
        {error ? <p class="formerror" role="alert">{error}</p> : <p class="dim">Reading…</p>}
        <div class="actions"><button onClick={close}>Close</button></div>
      </Modal>
    );
  }
  return (
    <Modal title={sheet.kind === "links" ? "Links" : "Playlist"} onClose={close}>
      {sheet.kind === "links" ? <Links key={id} st={st} id={id} /> : <Playlist key={id} st={st} id={id} onNote={setNote} />}
    </Modal>
  );
}
