// The Tools page: a bar of the seven tools over the folder in use. The overview looks the folder
// over; the other tools work on the videos and songs read from it (or on the files dropped).
// The page's tool state lives as long as the window, so that work started here goes on being
// followed while another view shows.

import { batch, effect, signal, untracked, type Signal } from "@preact/signals";
import { useEffect, useMemo, useState } from "preact/hooks";
import { asError, on } from "./bridge";
import { pageToast } from "./devices";
import { formatSize } from "./format";
import { capitalized, commonParent, fixAllSentence, fullPath, landsIn, languageChoices, readFor } from "./pagerules";
import { OpenSubtitlesAccount } from "./settings";
import { shortPath } from "./rows";
import { request, toolIds, type State } from "./state";
import { readKey, writeKey } from "./storage";
import type * as api from "./api";
import { SettingsService, ToolsService } from "./api";

export const folderKey = "zorv.tools.folder";
export const repairKey = "zorv.tools.repairAs";

const toolTitles: Record<string, string> = {
  overview: "Overview", subtitles: "Subtitles & lyrics", tags: "Tags & covers", rename: "Rename", dupes: "Find duplicates",
  convert: "Convert & shrink", check: "Check files",
};

export interface ToolFile {
  path: string;
  name?: string;
  kind?: string;
  size?: number;
  subtitles?: unknown;
  lyrics?: unknown;
  languages?: string[] | null;
  hasLyrics?: boolean;
  [field: string]: unknown;
}

interface Progress {
  dir?: string;
  done?: number;
  total?: number;
}

interface Finding {
  tool?: string;
  title?: string;
  lead?: string;
  detail?: string;
  action?: string;
  paths?: string[] | null;
}

interface Report {
  dir?: string;
  videos?: number;
  songs?: number;
  findings?: Finding[] | null;
  fine?: string[] | null;
}

export interface Issue {
  path: string;
  name?: string;
  kind?: string;
  problem: string;
  detail?: string;
  download?: string;
  height?: number;
  better?: number;
  show?: string;
}

// One tool's run: whether it runs, its progress, its error line and what it found.
interface Run {
  running: boolean;
  progress: Progress | null;
  error: string;
  result: unknown;
}

const base = (path: string | undefined) => (path ?? "").split("/").pop();

const idle = (): Run => ({ running: false, progress: null, error: "", result: null });

export function createTools() {
  return {
    folder: signal(fullPath(readKey(folderKey) ?? "") ? readKey(folderKey)! : ""),
    deep: signal(false),
    dropped: signal<string[]>([]),
    files: signal<ToolFile[]>([]),
    read: signal(""), // what the files were read for (readFor)
    readingFor: signal(""), // what the read under way is for (readFor); "" when none runs
    reading: signal<Progress | null>(null),
    readError: signal(""),
    report: signal<Report | null>(null),
    looking: signal<Progress | null>(null),
    lookError: signal(""),
    gone: signal(""), // the folder a report said is gone
    runs: signal<Record<string, Run>>({}),
    // Fixes asked for and done, by path: the label shown beside each problem.
    fixes: signal<Record<string, string>>({}),
    // The files the tags run under way was asked to look up, while it runs.
    tagsAsked: signal<string[]>([]),
  };
}

export type Tools = ReturnType<typeof createTools>;

const all = new WeakMap<State, Tools>();

export function toolsOf(st: State): Tools {
  let t = all.get(st);
  if (!t) all.set(st, (t = createTools()));
  return t;
}

function runOf(t: Tools, tool: string): Run {
  return t.runs.value[tool] ?? idle();
}

function setRun(t: Tools, tool: string, change: Partial<Run>): void {
  t.runs.value = { ...t.runs.value, [tool]: { ...runOf(t, tool), ...change } };
}

const folderRequest = (t: Tools) => ({ dir: t.folder.value, deep: t.deep.value, files: t.dropped.value });

// ---- reading and looking ----

// Starts a look-over or a read of the folder: its progress shows until its done event, and a
// refused start shows its text.
function startOnFolder(st: State, t: Tools, method: "Look" | "Read", progress: Signal<Progress | null>, error: Signal<string>): void {
  batch(() => {
    progress.value = { dir: t.folder.value, done: 0, total: 0 };
    error.value = "";
  });
  void request(st, `tools:${method}`, async () => {
    try {
      await (method === "Read" ? ToolsService.Read(folderRequest(t)) : ToolsService.Look(folderRequest(t)));
    } catch (e) {
      batch(() => {
        progress.value = null;
        error.value = asError(e).message;
        if (method === "Read") t.readingFor.value = "";
      });
    }
  });
}

export function lookOver(st: State, t: Tools): void {
  if (t.folder.value) startOnFolder(st, t, "Look", t.looking, t.lookError);
}

// Opening a folder on the overview: a stored report shows, else a look-over starts.
export function openOverview(st: State, t: Tools): void {
  const dir = t.folder.value;
  if (!dir) return;
  void ToolsService.LastLook(dir).then(
    (r) => {
      if (t.folder.value !== dir) return;
      if (r && typeof r === "object" && t.dropped.value.length === 0) t.report.value = r;
      else lookOver(st, t);
    },
    () => lookOver(st, t),
  );
}

// Reads the folder for the other tools, unless it was read, or is being read, for the same
// folder, depth and files. A read for something else replaces the one under way, whose end the
// program then never sends.
export function readFolder(st: State, t: Tools, force = false): void {
  const dir = t.folder.value;
  if (!dir) return;
  const key = readFor(dir, t.deep.value, t.dropped.value);
  if (!force && (t.readingFor.value ? t.readingFor.value === key : t.read.value === key)) return;
  t.readingFor.value = key;
  startOnFolder(st, t, "Read", t.reading, t.readError);
}

// Uses a folder (and maybe dropped files): the report of another folder goes, and the page reads
// or looks it over by the tool shown.
export function useFolder(st: State, t: Tools, dir: string, dropped: string[] = []): void {
  if (!fullPath(dir)) return;
  batch(() => {
    if (dir !== t.folder.value) t.report.value = null;
    t.folder.value = dir;
    t.dropped.value = dropped;
    t.gone.value = "";
    writeKey(folderKey, dir);
  });
  openTool(st, t);
}

function openTool(st: State, t: Tools): void {
  if (!t.folder.value) return;
  if (st.tool.value === "overview" || !st.tool.value) openOverview(st, t);
  else readFolder(st, t);
}

interface FolderRead {
  dir?: string;
  files?: ToolFile[] | null;
  error?: string;
  gone?: boolean;
}

interface LookDone {
  dir?: string;
  report?: Report | null;
  error?: string;
  gone?: boolean;
}

interface Dropped {
  target?: string;
  folder?: string;
  files?: string[] | null;
}

const later = 1500;

// Follows the tools' events for the window's lifetime.
export function followTools(st: State): Array<() => void> {
  const t = toolsOf(st);
  // A run's end: its payload is the result of the tools that answer at the end (check, dupes);
  // the others keep what their per-file events gathered.
  const done = (tool: string) => (p: { error?: string } | null) => {
    const answers = tool === "dupes" || tool === "check";
    setRun(t, tool, { running: false, progress: null, error: p?.error ?? "", result: answers ? p : runOf(t, tool).result });
    if (!answers) changedFiles(st, t);
  };
  const progress = (tool: string) => (p: Progress | null) => setRun(t, tool, { running: true, progress: p });
  // Each file's newest event, by path, in the order the files first came.
  const perFile = (tool: string) => (f: { path?: string } | null) => {
    if (!f || typeof f.path !== "string") return;
    const was = (runOf(t, tool).result ?? {}) as FileOutcomes;
    setRun(t, tool, { running: true, result: { ...was, files: { ...(was.files ?? {}), [f.path]: f } } });
  };
  let rereadTimer: ReturnType<typeof setTimeout> | undefined;
  const stops = [
    on<Progress>("folder:progress", (p) => {
      if (p?.dir === t.folder.value) t.reading.value = p;
    }),
    on<FolderRead>("folder:done", (r) => {
      if (!r || r.dir !== t.folder.value) return;
      batch(() => {
        const before = t.read.value;
        const key = t.readingFor.value || readFor(t.folder.value, t.deep.value, t.dropped.value);
        t.readingFor.value = "";
        t.reading.value = null;
        t.readError.value = r.error ?? "";
        if (r.gone) t.gone.value = t.folder.value;
        t.files.value = Array.isArray(r.files) ? r.files : [];
        t.read.value = key;
        // A new folder starts the tools' choices afresh.
        if (before && JSON.parse(before)[0] !== t.folder.value) t.runs.value = {};
      });
    }),
    on<Progress>("look:progress", (p) => {
      if (p?.dir === t.folder.value) t.looking.value = p;
    }),
    on<LookDone>("look:done", (d) => {
      if (!d || d.dir !== t.folder.value) return;
      batch(() => {
        t.looking.value = null;
        t.lookError.value = d.error ?? "";
        if (d.gone) {
          // The folder went: forget it, and say so.
          t.gone.value = t.folder.value;
          t.folder.value = "";
          t.report.value = null;
          writeKey(folderKey, null);
        } else if (d.report) t.report.value = d.report;
      });
    }),
    on("fill:file", perFile("subtitles")),
    on("fill:done", done("subtitles")),
    on("check:progress", progress("check")),
    on("check:done", done("check")),
    on("better:progress", progress("better")),
    // A better copy found joins the check's problems, where its swap is offered.
    on<Issue>("better:found", (f) => {
      const done = (runOf(t, "check").result ?? {}) as { issues?: Issue[] | null };
      if (f && typeof f.path === "string") setRun(t, "check", { result: { ...done, issues: [...(done.issues ?? []), { ...f, problem: f.problem || "better" }] } });
    }),
    on("better:done", done("better")),
    on("dupes:progress", progress("dupes")),
    on("dupes:done", done("dupes")),
    on("convert:file", perFile("convert")),
    on("convert:done", done("convert")),
    on("tags:looking", progress("tags")),
    on<TagMatch>("tags:match", (m) => putMatch(t, m)),
    on("tags:done", (d: { error?: string } | null) => {
      batch(() => {
        setRun(t, "tags", { running: false, progress: null, error: d?.error ?? "" });
        t.tagsAsked.value = [];
      });
      if (st.view.value !== "tools" && !d?.error) pageToast(st, tagsFoundText(matchesOf(t)));
    }),
    on("tagwrite:file", progress("tagwrite")),
    on("tagwrite:done", done("tagwrite")),
    on<Dropped>("files:dropped", (d) => {
      if (!d || d.target !== "tools-drop") return;
      const files = (d.files ?? []).filter((f) => typeof f === "string" && fullPath(f));
      if (d.folder) useFolder(st, t, d.folder);
      else if (files.length) useFolder(st, t, commonParent(files), files);
    }),
  ];
  // A download landing in what the page works on reads it again a little later, and looks a
  // shown report over again. Only the landing and the asking run these: what they read of the
  // page's state is read untracked.
  const stopLanded = effect(() => {
    const path = st.toolLanded.value;
    untracked(() => {
      if (!path || !landsIn(path, t.folder.value, t.deep.value, t.dropped.value)) return;
      clearTimeout(rereadTimer);
      rereadTimer = setTimeout(() => refresh(st, t), later);
    });
  });
  const stopAsk = effect(() => {
    const ask = st.toolAsk.value;
    untracked(() => ask && ask.files.length && startOn(st, t, ask.tool, ask.files));
  });
  return [...stops, stopLanded, stopAsk, () => clearTimeout(rereadTimer)];
}

function refresh(st: State, t: Tools): void {
  if (t.read.value) readFolder(st, t, true);
  if (t.report.value) lookOver(st, t);
}

// A tool changed files: the list is read again at once, a shown report looked over later.
function changedFiles(st: State, t: Tools): void {
  if (t.read.value) readFolder(st, t, true);
  if (t.report.value) setTimeout(() => t.report.value && lookOver(st, t), later);
}

// A tool asked for with files named: it starts on them.
function startOn(st: State, t: Tools, tool: string, asked: string[]): void {
  const files = asked.filter(fullPath);
  if (!files.length) return;
  batch(() => {
    t.folder.value = commonParent(files);
    t.dropped.value = files;
  });
  if (tool === "dupes") startDupes(st, t, "sound");
  else if (tool === "check") startCheck(st, t, false);
  else if (tool === "tags") matchTags(st, t, files);
  else readFolder(st, t, true);
}

// Starts a tool's work: a refusal ("Zorv is already at it; stop that first") or a failure shows
// on the tool's error line.
function toolCall(st: State, t: Tools, tool: string, run: () => Promise<unknown>): Promise<unknown> {
  setRun(t, tool, { running: true, error: "", progress: null });
  return request(st, `tools:${tool}`, async () => {
    try {
      return await run();
    } catch (e) {
      setRun(t, tool, { running: false, error: asError(e).message });
      return undefined;
    }
  });
}

function paths(t: Tools, kinds?: string[]): string[] {
  const list = t.files.value.filter((f) => !kinds || kinds.includes(String(f.kind ?? "")));
  return list.map((f) => f.path);
}

// The files compared: the dropped ones, else the folder with the folders inside it ("And inside"),
// else the files read from the folder itself; more folders are searched whole.
function startDupes(st: State, t: Tools, mode: string, more: string[] = []): void {
  const dropped = t.dropped.value;
  const whole = dropped.length === 0 && t.deep.value;
  const files = dropped.length ? dropped : whole ? [] : paths(t);
  void toolCall(st, t, "dupes", () => ToolsService.FindDupes({ dirs: whole ? [t.folder.value, ...more] : more, files, mode }));
}

function startCheck(st: State, t: Tools, zorv: boolean): void {
  batch(() => {
    t.fixes.value = {};
    setRun(t, "check", { result: null });
  });
  void toolCall(st, t, "check", () => ToolsService.CheckFiles({ ...folderRequest(t), zorv }));
}

// ---- the page ----

function ErrorLine({ run }: { run: Run }) {
  return run.error ? <p class="formerror" role="alert">{run.error}</p> : null;
}

function Bar({ text, p }: { text: string; p: Progress | null }) {
  if (!p) return null;
  return <p role="status">{p.total ? `${text} ${p.done ?? 0} of ${p.total}` : text}</p>;
}

function Overview({ st, t }: { st: State; t: Tools }) {
  const r = t.report.value;
  const looking = t.looking.value;
  return (
    <>
      {looking ? (
        <p role="status">{looking.total ? `Looking at ${looking.done ?? 0} of ${looking.total}` : "Looking at the files…"}</p>
      ) : null}
      {looking ? <button onClick={() => void request(st, "tools:stoplook", () => ToolsService.StopLook())}>Stop</button> : null}
      {t.lookError.value ? <p class="formerror" role="alert">{t.lookError.value}</p> : null}
      {r ? (
        <>
          <p>{counted(r.videos ?? 0, "video", "videos")}, {counted(r.songs ?? 0, "song", "songs")}</p>
          <ul class="plain findings" aria-label="Findings">
            {(r.findings ?? []).map((f, i) => (
              <li key={i}>
                <span class="rowtext">
                  <strong>{f.title}</strong>
                  {f.lead || f.detail ? (
                    <span class="dim">{f.lead ? <span class="lead">{f.lead}</span> : null}{f.lead && f.detail ? " " : null}{f.detail}</span>
                  ) : null}
                </span>
                {f.tool && toolIds.includes(f.tool) ? <button onClick={() => showTool(st, t, f.tool!)}>{f.action || toolTitles[f.tool]}</button> : null}
              </li>
            ))}
          </ul>
          {fineText(r.fine ?? []) ? <p class="dim">{fineText(r.fine ?? [])}</p> : null}
        </>
      ) : null}
      {!looking && t.folder.value ? <button onClick={() => lookOver(st, t)}>Look again</button> : null}
    </>
  );
}

// "1 song", "2 songs".
export function counted(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

const fineNames: Record<string, string> = { subtitles: "subtitles", tags: "tags", covers: "covers", lyrics: "lyrics" };
const noneNames: Record<string, string> = { copies: "no copies", "broken files": "no broken files" };

// The checks of a look-over that found nothing, as one sentence: "Subtitles and lyrics are fine;
// no copies and no broken files."
export function fineText(fine: string[]): string {
  const list = (xs: string[]) => (xs.length < 2 ? xs.join("") : `${xs.slice(0, -1).join(", ")} and ${xs.at(-1)}`);
  const good = fine.filter((x) => fineNames[x]).map((x) => fineNames[x]!);
  const none = fine.filter((x) => noneNames[x]).map((x) => noneNames[x]!);
  const parts = [good.length ? `${list(good)} are fine` : "", list(none)].filter(Boolean);
  return parts.length ? `${capitalized(parts.join("; "))}.` : "";
}

function showTool(st: State, t: Tools, tool: string): void {
  st.tool.value = tool;
  openTool(st, t);
}

function FileCount({ t }: { t: Tools }) {
  const r = t.reading.value;
  if (r) return <p role="status">{r.total ? `Reading ${r.done ?? 0} of ${r.total} files…` : "Reading the files…"}</p>;
  const n = t.files.value.length;
  return <p class="dim">{n === 1 ? "1 file" : `${n} files`}</p>;
}

// What a run said of each file, by path (the newest event of each), for the tools that report
// file by file.
interface FileOutcomes {
  files?: Record<string, FileEvent>;
}

interface FileEvent {
  path: string;
  status?: string; // "working", "done", "none", "failed", "skipped"
  detail?: string; // fill: what was done, or why not
  remaining?: number; // fill: OpenSubtitles downloads left, when it said
  done?: number; // convert: the fraction done
  out?: string; // convert: the result's path
  size?: number; // convert: the result's size
  error?: string; // convert: why it failed or was skipped
}

const outcomesOf = (run: Run) => ((run.result ?? {}) as FileOutcomes).files ?? {};

// A file's outcome in a subtitles and lyrics run.
export function fillOutcome(e: FileEvent | undefined): string {
  if (!e) return "";
  if (e.status === "working") return "Working on it…";
  if (e.status === "none") return capitalized(e.detail || "Found none");
  if (e.status === "failed") return `Failed: ${e.detail || "it didn't work"}`;
  return capitalized(e.detail || "Done");
}

// The OpenSubtitles downloads left, as the newest file that said so tells it.
function remainingOf(files: Record<string, FileEvent>): number | undefined {
  let left: number | undefined;
  for (const e of Object.values(files)) if (typeof e.remaining === "number") left = e.remaining;
  return left;
}

// What a file lacks for the subtitles and lyrics tool: a song its lyrics, a video its subtitles.
const lacksFill = (f: ToolFile) => (f.kind === "song" ? !f.hasLyrics : !(f.languages ?? []).length);

function Subtitles({ st, t }: { st: State; t: Tools }) {
  const run = runOf(t, "subtitles");
  const [from, setFrom] = useState("opensubtitles");
  const [site, setSite] = useState("");
  const [sidecar, setSidecar] = useState(false);
  const [language, setLanguage] = useState(String((st.settings.value.captions as { language?: string } | undefined)?.language || "en"));
  const [fallback, setFallback] = useState("");
  const [lyrics, setLyrics] = useState("");
  const files = t.files.value;
  // The files that lack subtitles or lyrics come ticked; the user changes the ticks as wanted.
  const [picked, setPicked] = useState<ReadonlySet<string>>(() => new Set(files.filter(lacksFill).map((f) => f.path)));
  useEffect(() => setPicked(new Set(files.filter(lacksFill).map((f) => f.path))), [files]);
  const outcomes = outcomesOf(run);
  const left = remainingOf(outcomes);
  const off = from === "off";
  const tick = (path: string, on: boolean) => {
    const next = new Set(picked);
    if (on) next.add(path);
    else next.delete(path);
    setPicked(next);
  };
  const start = () => {
    setRun(t, "subtitles", { result: null });
    void toolCall(st, t, "subtitles", () => ToolsService.Start({
      paths: files.filter((f) => picked.has(f.path)).map((f) => f.path), lyrics, subtitles: from, site, sidecar,
      languages: [language, fallback].filter(Boolean),
    }));
  };
  const languageField = (label: string, value: string, set: (v: string) => void, none?: string) => (
    <label class="field">{label}
      <select value={value} disabled={off} onChange={(e) => set((e.currentTarget as HTMLSelectElement).value)}>
        {none !== undefined ? <option value="">{none}</option> : null}
        {languageChoices(value || language).map((l) => <option key={l.code} value={l.code}>{l.name}</option>)}
      </select>
    </label>
  );
  return (
    <>
      <FileCount t={t} />
      <label class="field">Subtitles from
        <select value={from} onChange={(e) => setFrom((e.currentTarget as HTMLSelectElement).value)}>
          <option value="opensubtitles">OpenSubtitles</option><option value="site">A site</option><option value="off">Off</option>
        </select>
      </label>
      {from === "opensubtitles" ? <OpenSubtitlesAccount st={st} /> : null}
      {from === "site" ? <label class="field">The page that lists them <input value={site} onInput={(e) => setSite((e.currentTarget as HTMLInputElement).value)} /></label> : null}
      <label class="field">Put subtitles
        <select value={sidecar ? "srt" : ""} disabled={off} onChange={(e) => setSidecar((e.currentTarget as HTMLSelectElement).value === "srt")}>
          <option value="">In the file</option><option value="srt">.srt beside</option>
        </select>
      </label>
      {languageField("Language", language, setLanguage)}
      {languageField("Or else", fallback, setFallback, "No other language")}
      <label class="field">Lyrics
        <select value={lyrics} onChange={(e) => setLyrics((e.currentTarget as HTMLSelectElement).value)}>
          <option value="">In the file</option><option value="lrc">Also a .lrc</option><option value="off">Off</option>
        </select>
      </label>
      {files.length ? (
        <ul class="files" aria-label="Files">
          {files.map((f) => {
            const e = outcomes[f.path];
            return (
              <li key={f.path} data-path={f.path}>
                <label class="check">
                  <input type="checkbox" checked={picked.has(f.path)} disabled={run.running} onChange={(ev) => tick(f.path, (ev.currentTarget as HTMLInputElement).checked)} />
                  <span>{f.name || base(f.path)}</span>
                </label>
                {e ? <span class={`outcome ${e.status ?? ""}`}>{fillOutcome(e)}</span> : null}
              </li>
            );
          })}
        </ul>
      ) : null}
      {left !== undefined ? <p class="dim" role="status">{left === 1 ? "1 OpenSubtitles download left" : `${left} OpenSubtitles downloads left`}</p> : null}
      {run.running ? <button onClick={() => void request(st, "tools:stop", () => ToolsService.Stop())}>Stop</button>
        : <button class="primary" disabled={picked.size === 0} onClick={start}>Start</button>}
      <ErrorLine run={run} />
    </>
  );
}

// A catalogue's candidate and a song's match as the page keeps them: the back end's records, of
// which a test may give only some fields.
export type TagFound = Partial<api.retag_Found>;
export interface TagMatch extends Partial<Omit<api.TagsMatch, "found">> {
  path: string;
  found?: TagFound[] | null;
}

const filled = (v: unknown) => v !== undefined && v !== null && v !== "" && v !== 0;

// What to write for the matches taken (sure or picked): the first candidate's tags, genre and
// cover; "Fill gaps only" keeps every tag, the genre and the cover the file already has.
export function tagWrites(matches: TagMatch[], replace: boolean): Array<{ path: string; tags: Record<string, unknown>; genre: string; cover: string }> {
  const out = [];
  for (const m of matches) {
    const f = m.found?.[0];
    if (!f || m.error || !(m.sure || m.picked)) continue;
    const now = m.now ?? {};
    const tags: Record<string, unknown> = { ...(f.tags ?? {}) };
    if (!replace) for (const [k, v] of Object.entries(now)) if (filled(v)) tags[k] = v;
    const genre = !replace && m.genre ? m.genre : f.genre ?? "";
    const cover = !replace && (m.cover ?? 0) > 0 ? "" : f.cover ?? "";
    out.push({ path: m.path, tags, genre, cover });
  }
  return out;
}

// The toast when matching ends while another view shows.
export function tagsFoundText(matches: TagMatch[]): string {
  const sure = matches.filter((m) => m.sure).length;
  const pick = matches.filter((m) => !m.sure && !m.picked && (m.found ?? []).length > 0).length;
  return `Tags & covers found ${sure} of ${matches.length}${pick ? `, ${pick} for you to pick` : ""}`;
}

interface Facts {
  cover?: unknown;
  tags?: Record<string, unknown>;
}

const factsOf = (f: ToolFile) => (f.info ?? {}) as Facts;
const isEpisode = (f: ToolFile) => f.kind === "video" && !!(factsOf(f).tags?.season || factsOf(f).tags?.episode || factsOf(f).tags?.show);

// "Missing something": a song without a cover, artist, album or year; an episode without its show.
export function missesTags(f: ToolFile): boolean {
  const facts = factsOf(f);
  const tags = facts.tags ?? {};
  if (f.kind === "song") return !facts.cover || !tags.artist || !tags.album || !tags.date;
  return isEpisode(f) && !tags.show;
}

function matchesOf(t: Tools): TagMatch[] {
  return (runOf(t, "tags").result as TagMatch[] | null) ?? [];
}

// A match replaces the one of its file.
function putMatch(t: Tools, m: TagMatch): void {
  if (!m || typeof m.path !== "string") return;
  setRun(t, "tags", { result: [...matchesOf(t).filter((x) => x.path !== m.path), m] });
}

// Starts looking files up; the sidebar counts those left while it runs.
function matchTags(st: State, t: Tools, paths: string[]): void {
  batch(() => {
    setRun(t, "tags", { result: [] });
    t.tagsAsked.value = paths;
  });
  void toolCall(st, t, "tags", () => ToolsService.MatchTags({ paths, again: false })).then(() => {
    if (!runOf(t, "tags").running) t.tagsAsked.value = [];
  });
}

// The songs and episodes a running look-up has still to answer.
export function tagsLeft(st: State): number {
  const t = toolsOf(st);
  const asked = t.tagsAsked.value;
  if (asked.length === 0) return 0;
  const answered = new Set(matchesOf(t).map((m) => m.path));
  return asked.filter((p) => !answered.has(p)).length;
}

// A candidate as a line: artist – title, the album and year when it has them, and where from.
export function candidateText(f: TagFound): string {
  const tags = f.tags ?? {};
  const text = (k: keyof api.Tags) => {
    const v = tags[k];
    return typeof v === "string" ? v : "";
  };
  const head = text("show") ? `${text("show")} – ${text("title")}` : `${text("artist")} – ${text("title")}`;
  const more = [text("album"), text("date").slice(0, 4)].filter(Boolean).join(", ");
  return [head, more ? `(${more})` : "", f.source ? `· ${f.source}` : ""].filter(Boolean).join(" ");
}

// One file's match: its candidates to pick, a search by hand, and the completion of a partial one.
function MatchRow({ st, t, m }: { st: State; t: Tools; m: TagMatch }) {
  const [query, setQuery] = useState<string | null>(null);
  const [found, setFound] = useState<TagFound[] | null>(null);
  const [error, setError] = useState("");
  const name = m.path.split("/").pop() ?? m.path;
  const key = `tags:${m.path}`;
  const busy = st.busy.value.has(key);
  // A partial candidate gets its details before it is taken, so that what is written is whole.
  const complete = async (f: TagFound): Promise<TagFound> => (f.partial ? await ToolsService.CompleteTag(f) : f);
  const pick = (f: TagFound) =>
    void request(st, key, async () => {
      const whole = await complete(f);
      await ToolsService.PickTag({ path: m.path, found: whole });
      putMatch(t, { ...m, error: undefined, found: [whole], picked: true });
      setFound(null);
      setQuery(null);
    });
  const search = () =>
    void request(st, key, async () => {
      setError("");
      try {
        const list = await ToolsService.SearchTags({ path: m.path, query: query ?? "" });
        setFound(Array.isArray(list) ? list : []);
      } catch (e) {
        setFound(null);
        setError(capitalized(asError(e).message));
      }
    });
  const first = m.found?.[0];
  const taken = !m.error && (m.sure || m.picked) && first;
  const offered = found ?? (taken ? [] : (m.found ?? []).slice(0, 3));
  return (
    <li data-path={m.path}>
      <span>{name}</span>
      {m.error ? <span class="formerror">{m.error}</span> : taken ? <span class="dim">{candidateText(first)}</span> : null}
      {taken && first.partial ? (
        <button disabled={busy} onClick={() => void request(st, key, async () => putMatch(t, { ...m, found: [await complete(first), ...(m.found ?? []).slice(1)] }))}>Complete</button>
      ) : null}
      {offered.map((f, i) => <button key={i} disabled={busy} onClick={() => pick(f)}>{candidateText(f)}</button>)}
      {found && found.length === 0 ? <span class="dim">Nothing found</span> : null}
      {query === null ? (
        <button class="link" onClick={() => setQuery(m.now && typeof m.now.title === "string" ? m.now.title : name.replace(/\.[^.]+$/, ""))}>Search…</button>
      ) : (
        <form class="searchtags" aria-label={`Search for ${name}`} onSubmit={(e) => (e.preventDefault(), search())}>
          <input aria-label="What to search for" value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
          <button type="submit" disabled={busy || !query.trim()}>Search</button>
        </form>
      )}
      {error ? <span class="formerror" role="alert">{error}</span> : null}
    </li>
  );
}

function Tags({ st, t }: { st: State; t: Tools }) {
  const run = runOf(t, "tags");
  const [which, setWhich] = useState("missing");
  const [replace, setReplace] = useState(false);
  useEffect(() => {
    void ToolsService.KnownTags(t.files.value.map((f) => f.path)).then(
      (k) => {
        (k?.matches ?? []).forEach((m) => putMatch(t, m));
        if (k?.running && Array.isArray(k.asked)) t.tagsAsked.value = k.asked;
      },
      () => {},
    );
  }, [t.files.value]);
  const taggable = t.files.value.filter((f) => f.kind === "song" || isEpisode(f));
  const lacking = which === "all" ? taggable : taggable.filter(missesTags);
  const matches = matchesOf(t);
  const writes = tagWrites(matches, replace);
  const stop = () =>
    void request(st, "tools:stoptags", async () => {
      await ToolsService.StopTags();
      batch(() => {
        setRun(t, "tags", { running: false, progress: null });
        t.tagsAsked.value = [];
      });
    });
  const write = () => void toolCall(st, t, "tagwrite", () => ToolsService.WriteTags(writes));
  return (
    <>
      <FileCount t={t} />
      <div class="field" role="group" aria-label="Which files">
        <button aria-pressed={which === "missing"} onClick={() => setWhich("missing")}>Missing something</button>
        <button aria-pressed={which === "all"} onClick={() => setWhich("all")}>All</button>
      </div>
      <div class="field" role="group" aria-label="How to write">
        <button aria-pressed={!replace} onClick={() => setReplace(false)}>Fill gaps only</button>
        <button aria-pressed={replace} onClick={() => setReplace(true)}>Replace all</button>
      </div>
      {run.running ? <button onClick={stop}>Stop</button>
        : <button class="primary" disabled={!lacking.length} onClick={() => matchTags(st, t, lacking.map((f) => f.path))}>Look them up</button>}
      <ul class="plain" aria-label="Matches">
        {matches.map((m) => <MatchRow key={m.path} st={st} t={t} m={m} />)}
      </ul>
      {writes.length ? <button onClick={write} disabled={runOf(t, "tagwrite").running}>Write tags to {writes.length === 1 ? "1 file" : `${writes.length} files`}</button> : null}
      <ErrorLine run={run} />
      <ErrorLine run={runOf(t, "tagwrite")} />
    </>
  );
}

type Change = api.Change;


function Rename({ st, t }: { st: State; t: Tools }) {
  const run = runOf(t, "rename");
  const [kind, setKind] = useState("episodes");
  const [plan, setPlan] = useState<Change[]>([]);
  const [canUndo, setCanUndo] = useState(false);
  useEffect(() => void ToolsService.CanUndoRename().then((v) => setCanUndo(v === true), () => {}), [run.result]);
  useEffect(() => {
    if (!t.files.value.length) return;
    void request(st, "tools:plan", async () => {
      const p = await ToolsService.PlanRename({ dir: t.folder.value, paths: paths(t), kind, template: "", show: "" });
      setPlan(p?.changes ?? []);
    });
  }, [kind, t.files.value]);
  const rename = () =>
    void request(st, "tools:rename", async () => {
      const r = await ToolsService.Rename(plan);
      setRun(t, "rename", { result: r });
      if (r?.error) pageToast(st, `Nothing was renamed: ${r.error}`, "bad");
      else pageToast(st, `Renamed ${r?.renamed ?? 0} files`, "good");
      changedFiles(st, t);
    });
  const undo = () =>
    void request(st, "tools:undo", async () => {
      const n = await ToolsService.UndoRename();
      pageToast(st, `Put back ${typeof n === "number" ? n : 0} names`, "good");
      setRun(t, "rename", { result: { undone: n } });
      changedFiles(st, t);
    });
  const kinds: Array<[string, string, string]> = [
    ["episodes", "Episodes", "Videos of a show: Show S01E02 - Title"], ["songs", "Songs", "Songs, by their tags: Artist - Title"], ["videos", "Videos", "Other videos, by their titles"],
  ];
  return (
    <>
      <div class="field" role="group" aria-label="Kind">
        {kinds.map(([k, label, hint]) => <button key={k} title={hint} aria-pressed={kind === k} onClick={() => setKind(k)}>{label}</button>)}
      </div>
      <ul class="plain" aria-label="Names">
        {plan.map((c, i) => <li key={i}>{base(c.from)} {c.status === "rename" ? `→ ${base(c.to)}` : <span class="dim">{c.why}</span>}</li>)}
      </ul>
      <button class="primary" disabled={!plan.some((c) => c.status === "rename")} onClick={rename}>Rename</button>
      {canUndo ? <button onClick={undo}>Undo the last rename</button> : null}
      <ErrorLine run={run} />
    </>
  );
}

interface DupeGroup {
  title?: string;
  copies?: Array<{ path: string; quality?: string; best?: boolean }> | null;
  sure?: boolean;
  why?: string;
}

// Bin's answer: how many went to the bin, and those left where they were.
interface Binned {
  moved?: number;
  failed?: Array<{ path: string; error?: string }> | null;
}

// The copies to bin: all but the best of each group that surely holds one thing.
export function unwantedCopies(groups: DupeGroup[]): string[] {
  return groups.filter((g) => g.sure).flatMap((g) => (g.copies ?? []).filter((c) => !c.best).map((c) => c.path));
}

// What a search that found no copies says.
export function nothingAlike(files: number): string {
  return files === 1 ? "Only 1 file to compare: no copies" : `No copies among these ${files} files`;
}

// How each copy of a group is named: its file name, or, when another copy has the same name, its
// path from the Tools folder (else from the home folder), so that the one kept can be told apart.
export function copyLabels<C extends { path: string }>(copies: C[], folder: string, home: string): Array<[C, string]> {
  const names = copies.map((c) => base(c.path) ?? c.path);
  const inside = folder.endsWith("/") ? folder : `${folder}/`;
  return copies.map((c, i) => {
    if (names.filter((n) => n === names[i]).length < 2) return [c, names[i]!];
    return [c, folder && c.path.startsWith(inside) ? c.path.slice(inside.length) : shortPath(c.path, home)];
  });
}

function Dupes({ st, t }: { st: State; t: Tools }) {
  const run = runOf(t, "dupes");
  const [mode, setMode] = useState("sound");
  const [more, setMore] = useState<string[]>([]);
  const add = () =>
    void request(st, "global:folder", async () => {
      const picked = await SettingsService.ChooseFolder(t.folder.value);
      if (typeof picked === "string" && picked && !more.includes(picked)) setMore([...more, picked]);
    });
  const done = run.result as { groups?: DupeGroup[] | null; files?: number; error?: string } | null;
  const groups = (done?.groups ?? []) as DupeGroup[];
  const unwanted = unwantedCopies(groups);
  const modes: Array<[string, string, string]> = [
    ["sound", "Same sound", "The same recording, however it was saved: an MP3 and a FLAC of one song"],
    ["name", "Same name", "Named alike, give or take (1) and such, and of nearly one length"],
    ["file", "Same file", "The very same bytes"],
  ];
  const bin = () =>
    void request(st, "tools:bin", async () => {
      const r = await ToolsService.Bin(unwanted);
      const failed = r?.failed ?? [];
      pageToast(st, failed.length ? `Couldn't move ${failed.length}: ${failed[0]!.error ?? ""}` : `Moved ${r?.moved ?? 0} to the bin`, failed.length ? "bad" : "good");
      setRun(t, "dupes", { result: null });
      changedFiles(st, t);
    });
  return (
    <>
      <FileCount t={t} />
      <div class="field" role="group" aria-label="Find copies by">
        {modes.map(([m, label, hint]) => <button key={m} title={hint} aria-pressed={mode === m} onClick={() => setMode(m)}>{label}</button>)}
      </div>
      <Bar text="Comparing" p={run.running ? run.progress : null} />
      {run.running ? <button onClick={() => void request(st, "tools:stopdupes", () => ToolsService.StopDupes())}>Stop</button>
        : <button class="primary" disabled={!!t.reading.value} onClick={() => startDupes(st, t, mode, more)}>Find duplicates</button>}
      <div class="field">
        {more.map((d) => <code key={d}>{shortPath(d, st.home.value)}</code>)}
        <button onClick={add}>Include another folder…</button>
      </div>
      {done && !run.running && !done.error && groups.length === 0 ? (
        <p role="status">{nothingAlike(done.files ?? 0)}</p>
      ) : null}
      <ul class="plain dupes" aria-label="Copies">
        {groups.map((g, i) => (
          <li key={i}>
            <span class="rowtext">
              <span>{g.title}{!g.sure && g.why ? <span class="dim"> · {g.why}</span> : null}</span>
              <ul class="plain">
                {copyLabels(g.copies ?? [], t.folder.value, st.home.value).map(([c, label]) => (
                  <li key={c.path} data-path={c.path}>{label}{c.best ? <span class="dim"> (kept)</span> : null}</li>
                ))}
              </ul>
            </span>
          </li>
        ))}
      </ul>
      {unwanted.length ? <button onClick={bin}>Move the other copies to the bin</button> : null}
      <ErrorLine run={run} />
    </>
  );
}

// A file's outcome in a conversion.
export function convertOutcome(e: FileEvent): string {
  switch (e.status) {
    case "working":
      return `Converting… ${Math.floor((e.done ?? 0) * 100)}%`;
    case "done":
      return `Done: ${base(e.out)}, ${formatSize(e.size ?? 0)}`;
    case "skipped":
      return `Left as it is: ${e.error || "nothing to do"}`;
    case "failed":
      return `Failed: ${e.error || "it didn't work"}`;
    default:
      return "";
  }
}

function Convert({ st, t }: { st: State; t: Tools }) {
  const run = runOf(t, "convert");
  const outcomes = outcomesOf(run);
  const [preset, setPreset] = useState("anywhere");
  const [format, setFormat] = useState("mp3");
  const [replace, setReplace] = useState(false);
  const [target, setTarget] = useState(25);
  // The encoders this computer's ffmpeg has, by name; an empty name is one it lacks.
  const [encoders, setEncoders] = useState<{ h264?: string; smaller?: string } | null>(null);
  useEffect(() => void ToolsService.Encoders().then(setEncoders, () => {}), []);
  const presets: Array<[string, string, string, boolean]> = [
    ["anywhere", "Plays anywhere", "MP4 that phones, TVs and editors open", !!encoders && !encoders.h264],
    ["fit", "Fit under a size", "For chat apps and email", !!encoders && !encoders.h264],
    ["smaller", "Smaller, same look", "About half the size, for newer devices", !!encoders && !encoders.smaller],
    ["audio", "Just the audio", "MP3 or M4A, tags and cover kept", false],
  ];
  const req = () => ({ paths: paths(t), options: { preset, target: target * 1024 * 1024, format, replace } });
  const [plan, setPlan] = useState<api.Plan[]>([]);
  useEffect(() => {
    if (!t.files.value.length) return setPlan([]);
    void ToolsService.PlanConvert(req()).then((p) => setPlan(p ?? []), () => setPlan([]));
  }, [preset, format, replace, target, t.files.value]);
  const planned = plan.filter((p) => !p.why);
  return (
    <>
      <FileCount t={t} />
      <div class="field" role="group" aria-label="Preset">
        {presets.map(([p, label, hint, lacking]) => (
          <button key={p} class={lacking ? "lacking" : undefined} title={lacking ? `${hint} (this computer's ffmpeg lacks its encoder)` : hint} aria-pressed={preset === p} onClick={() => setPreset(p)}>
            {label}{lacking ? <span class="dim"> · no encoder</span> : null}
          </button>
        ))}
      </div>
      {preset === "fit" ? <label class="field">Size in MiB <input type="number" min={1} value={target} onInput={(e) => setTarget(Number((e.currentTarget as HTMLInputElement).value) || 25)} /></label> : null}
      {preset === "audio" ? (
        <label class="field">Sound as <select value={format} onChange={(e) => setFormat((e.currentTarget as HTMLSelectElement).value)}><option value="mp3">MP3</option><option value="m4a">M4A</option></select></label>
      ) : null}
      <label class="field">Save as
        <select value={replace ? "replace" : "copy"} onChange={(e) => setReplace((e.currentTarget as HTMLSelectElement).value === "replace")}>
          <option value="copy">A copy beside it</option><option value="replace">Replace it</option>
        </select>
      </label>
      {run.running ? <button onClick={() => void request(st, "tools:stopconvert", () => ToolsService.StopConvert())}>Stop</button>
        : <button class="primary" disabled={!planned.length} onClick={() => {
          setRun(t, "convert", { result: null });
          void toolCall(st, t, "convert", () => ToolsService.Convert({ ...req(), paths: planned.map((p) => p.path) }));
        }}>Convert</button>}
      <ul class="plain" aria-label="Plan">
        {plan.map((p) => <li key={p.path}>{base(p.path)} {p.why ? <span class="dim">{p.why}</span> : `→ ${base(p.out)}`}{p.warn ? <span class="dim"> · {p.warn}</span> : null}</li>)}
      </ul>
      {Object.keys(outcomes).length ? (
        <ul class="files" aria-label="Converted">
          {Object.values(outcomes).map((e) => (
            <li key={e.path} data-path={e.path}>
              <span>{base(e.path)}</span>
              <span class={`outcome ${e.status ?? ""}`}>{convertOutcome(e)}</span>
            </li>
          ))}
        </ul>
      ) : null}
      <ErrorLine run={run} />
    </>
  );
}

// ---- Check files ----

export interface Fix {
  label: string;
  needsLink: boolean;
  run: () => Promise<string>; // resolves to the label of what was done; throws the error
}

const sameShow = (a: string | undefined, b: string | undefined) => !!a && !!b && a.toLowerCase().replace(/[^a-z0-9]/g, "") === b.toLowerCase().replace(/[^a-z0-9]/g, "");

interface GotAgain {
  path?: string;
  download?: string;
  error?: string;
}

// The fix offered for a problem, if any.
export function fixFor(issue: Issue, repairAs: string, issues: Issue[], askLink: () => string | null): Fix | null {
  switch (issue.problem) {
    case "unfinished":
      return {
        label: "Move to the bin", needsLink: false,
        run: async () => {
          const r = await ToolsService.Bin([issue.path]);
          if (!r?.moved) throw new Error(r?.failed?.[0]?.error || "It wasn't moved");
          return "In the bin";
        },
      };
    case "wrapped":
      return {
        label: "Repair", needsLink: false,
        run: async () => {
          const r = await ToolsService.Repair(issue.path, repairAs);
          if (!r?.binned) return "Repaired; the old file stays";
          return repairAs === "mp3" ? "Repaired as an MP3" : "Repaired, now an .m4a";
        },
      };
    case "better":
      if (!issue.download || !issue.better) return null;
      const [download, better] = [issue.download, issue.better];
      return {
        label: `Swap in ${issue.better}p`, needsLink: false,
        run: async () => {
          await ToolsService.SwapBetter(download, better);
          return `Swap in ${issue.better}p`;
        },
      };
    case "unreadable":
    case "short":
    case "smaller":
    case "mismatch":
      if (issue.download) {
        const download = issue.download;
        return { label: "Download again", needsLink: false, run: async () => (await ToolsService.GetAgain(download), "Downloading again, in Downloads") };
      }
      if (issue.kind === "song") {
        return { label: "Download again", needsLink: false, run: async () => (await ToolsService.GetSongAgain(issue.path), "Downloading from YouTube Music") };
      }
      return {
        label: "Download again…", needsLink: true,
        run: async () => {
          const link = askLink();
          if (!link) throw new Error("No link given");
          const others = issues.filter((o) => o !== issue && !o.download && o.kind !== "song" && sameShow(o.show, issue.show)).map((o) => o.path);
          const got = await ToolsService.GetFromLink({ path: issue.path, link, others });
          const mine = (got ?? []).find((g) => g.path === issue.path);
          if (mine?.error) throw new Error(capitalized(mine.error));
          return "Downloading again, in Downloads";
        },
      };
    default:
      return null;
  }
}

const nameOf = (i: Issue) => i.name || i.path.split("/").pop() || i.path;

function Check({ st, t }: { st: State; t: Tools }) {
  const run = runOf(t, "check");
  const [zorv, setZorv] = useState(false);
  const [repairAs, setRepairAs] = useState(readKey(repairKey) === "m4a" ? "m4a" : "mp3");
  const done = run.result as { issues?: Issue[] | null; videos?: string[] | null } | null;
  const issues = (done?.issues ?? []) as Issue[];
  const videos = done?.videos ?? [];
  const better = runOf(t, "better");
  const fixes = t.fixes.value;
  const askLink = () => window.prompt("The page where it plays") ?? null;
  const apply = async (i: Issue, fix: Fix): Promise<"fixed" | "again" | "failed"> => {
    pageToast(st, `${fix.label}: ${nameOf(i)}`);
    try {
      const said = await fix.run();
      t.fixes.value = { ...t.fixes.value, [i.path]: said };
      pageToast(st, `${nameOf(i)}: ${said}`, "good");
      changedFiles(st, t);
      return said.startsWith("Downloading") ? "again" : "fixed";
    } catch (e) {
      pageToast(st, `Couldn't fix ${nameOf(i)}: ${asError(e).message}`, "bad");
      return "failed";
    }
  };
  const withFix = issues.map((i) => [i, fixFor(i, repairAs, issues, askLink)] as const);
  // A file with a better copy gets only the swap.
  const swaps = new Set(withFix.filter(([i, f]) => f && i.problem === "better").map(([i]) => i.path));
  const pending = withFix.filter(([i, f]) => f && !f.needsLink && !fixes[i.path] && (i.problem === "better" || !swaps.has(i.path)));
  const fixAll = () =>
    void request(st, "tools:fixall", async () => {
      const n = { fixed: 0, again: 0, failed: 0 };
      for (const [i, f] of pending) n[await apply(i, f!)]++;
      pageToast(st, fixAllSentence(n.fixed, n.again, n.failed), n.failed ? "bad" : "good");
    });
  return (
    <>
      <label class="check"><input type="checkbox" checked={zorv} onChange={(e) => setZorv((e.currentTarget as HTMLInputElement).checked)} /> Also check everything Zorv downloaded, in any folder</label>
      <label class="field">Repair songs under an .mp3 name as
        <select value={repairAs} onChange={(e) => {
          const v = (e.currentTarget as HTMLSelectElement).value;
          setRepairAs(v);
          writeKey(repairKey, v);
        }}>
          <option value="mp3">MP3</option><option value="m4a">M4A</option>
        </select>
      </label>
      <Bar text="Checking" p={run.running ? run.progress : null} />
      {run.running ? <button onClick={() => void request(st, "tools:stopcheck", () => ToolsService.StopCheck())}>Stop</button>
        : <button class="primary" onClick={() => startCheck(st, t, zorv)}>Check</button>}
      {issues.length ? (
        <table class="fixes">
          <tbody>
            {withFix.map(([i, f]) => (
              <tr key={`${i.path}:${i.problem}`} data-path={i.path}>
                <td>{nameOf(i)}</td>
                <td class="dim">{i.detail}</td>
                <td>
                  {fixes[i.path] ? <span>{fixes[i.path]}</span> : f ? <button onClick={() => void apply(i, f)}>{f.label}</button> : null}
                  <button onClick={() => void request(st, `reveal:${i.path}`, () => ToolsService.RevealFile(i.path))}>Show in folder</button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {pending.length ? <button onClick={fixAll}>Fix all</button> : null}
      <Bar text="Looking for better copies" p={better.running ? better.progress : null} />
      {better.running ? <button onClick={() => void request(st, "tools:stopbetter", () => ToolsService.StopBetter())}>Stop</button>
        : videos.length ? <button onClick={() => void toolCall(st, t, "better", () => ToolsService.FindBetter(videos))}>Look for better copies</button> : null}
      <ErrorLine run={better} />
      <ErrorLine run={run} />
    </>
  );
}

const bodies: Record<string, (p: { st: State; t: Tools }) => preact.JSX.Element> = {
  overview: Overview, subtitles: Subtitles, tags: Tags, rename: Rename, dupes: Dupes, convert: Convert, check: Check,
};

export function ToolsView({ st }: { st: State }) {
  const t = toolsOf(st);
  const tool = toolIds.includes(st.tool.value) ? st.tool.value : "overview";
  const [recent, setRecent] = useState<Array<{ path: string; name?: string }>>([]);
  useEffect(() => {
    void ToolsService.Folders().then((f) => setRecent(Array.isArray(f) ? f.filter((d) => fullPath(d?.path ?? "")) : []), () => {});
    openTool(st, t);
  }, [tool]);
  const choose = () =>
    void request(st, "global:folder", async () => {
      const picked = await SettingsService.ChooseFolder(t.folder.value);
      if (typeof picked === "string" && picked) useFolder(st, t, picked);
    });
  const setDeep = (deep: boolean) => {
    t.deep.value = deep;
    openTool(st, t);
  };
  const Body = bodies[tool]!;
  const gone = t.gone.value;
  return (
    // The window shell names a drop's target by the nearest element with an id.
    <div class="toolspage" id="tools-drop">
      <nav class="toolbar" aria-label="Tools">
        {toolIds.map((id) => (
          <button key={id} aria-current={id === tool ? "page" : undefined} onClick={() => showTool(st, t, id)}>{toolTitles[id]}</button>
        ))}
      </nav>
      <div class="field">
        {t.folder.value ? <code>{shortPath(t.folder.value, st.home.value)}</code> : null}
        <button onClick={choose}>{t.folder.value ? "Change…" : "Choose a folder…"}</button>
        {recent.length ? (
          <select aria-label="Recent folders" value="" onChange={(e) => useFolder(st, t, (e.currentTarget as HTMLSelectElement).value)}>
            <option value="">Recent folders</option>
            {recent.map((f) => <option key={f.path} value={f.path}>{f.name || f.path}</option>)}
          </select>
        ) : null}
      </div>
      <div class="field" role="group" aria-label="Which files">
        <button aria-pressed={!t.deep.value} title="Only the files in the folder itself" onClick={() => setDeep(false)}>This folder</button>
        <button aria-pressed={t.deep.value} title="The files in the folders inside it too" onClick={() => setDeep(true)}>And inside</button>
        {t.dropped.value.length ? <span class="dim">{t.dropped.value.length} dropped files</span> : null}
      </div>
      {gone ? <p class="formerror">{gone.split("/").pop()} isn't there anymore.</p> : null}
      {t.readError.value ? <p class="formerror">{t.readError.value}</p> : null}
      <section aria-label={toolTitles[tool]}>
        <h2>{toolTitles[tool]}</h2>
        <Body key={t.folder.value} st={st} t={t} />
      </section>
    </div>
  );
}
