// The Tools page's shared parts: the tool state that lives as long as the window, the folder's
// reading and looking over, the tools' events, and the pieces every tool's view uses.

import { batch, effect, signal, untracked, type Signal } from "@preact/signals";
import { asError, on } from "../bridge";
import { pageToast } from "../devices";
import { capitalized, commonParent, fullPath, landsIn, readFor } from "../pagerules";
import { pickTool, request, type State } from "../state";
import { readKey, writeKey } from "../storage";
import type * as api from "../api";
import { ToolsService } from "../api";

export const folderKey = "zorv.tools.folder";
export const repairKey = "zorv.tools.repairAs";

export const toolTitles: Record<string, string> = {
  overview: "Overview", subtitles: "Subtitles & lyrics", tags: "Tags & covers", rename: "Rename", dupes: "Find duplicates",
  convert: "Convert & shrink", check: "Check files",
};

// A file of the folder as the program reads it, of which a test may give only some fields.
export interface ToolFile extends Partial<api.ToolFile> {
  path: string;
}

// How far a run has got, as its progress events say.
type Progress = api.LookProgress | api.DupesProgress;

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

export const base = (path: string | undefined) => (path ?? "").split("/").pop();

const idle = (): Run => ({ running: false, progress: null, error: "", result: null });

export function createTools() {
  return {
    folder: signal(fullPath(readKey(folderKey) ?? "") ? readKey(folderKey)! : ""),
    deep: signal(false),
    dropped: signal<string[]>([]),
    files: signal<ToolFile[]>([]),
    read: signal(""), // what the files were read for (readFor)
    readingFor: signal(""), // what the read under way is for (readFor); "" when none runs
    reading: signal<api.LookProgress | null>(null),
    readError: signal(""),
    report: signal<Report | null>(null),
    looking: signal<api.LookProgress | null>(null),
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

export function runOf(t: Tools, tool: string): Run {
  return t.runs.value[tool] ?? idle();
}

export function setRun(t: Tools, tool: string, change: Partial<Run>): void {
  t.runs.value = { ...t.runs.value, [tool]: { ...runOf(t, tool), ...change } };
}

const folderRequest = (t: Tools) => ({ dir: t.folder.value, deep: t.deep.value, files: t.dropped.value });

// ---- reading and looking ----

// Starts a look-over or a read of the folder: its progress shows until its done event, and a
// refused start shows its text.
function startOnFolder(st: State, t: Tools, method: "Look" | "Read", progress: Signal<api.LookProgress | null>, error: Signal<string>): void {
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

export function openTool(st: State, t: Tools): void {
  if (!t.folder.value) return;
  if (st.tool.value === "overview" || !st.tool.value) openOverview(st, t);
  else readFolder(st, t);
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
  const progress = (tool: string) => (p: Progress) => setRun(t, tool, { running: true, progress: p });
  // Tags & covers says which file it is at rather than how far it has got.
  const working = (tool: string) => () => setRun(t, tool, { running: true });
  // Each file's newest event, by path, in the order the files first came.
  const perFile = (tool: string) => (f: { path?: string } | null) => {
    if (!f || typeof f.path !== "string") return;
    const was = (runOf(t, tool).result ?? {}) as FileOutcomes;
    setRun(t, tool, { running: true, result: { ...was, files: { ...(was.files ?? {}), [f.path]: f } } });
  };
  let rereadTimer: ReturnType<typeof setTimeout> | undefined;
  const stops = [
    on("folder:progress", (p) => {
      if (p?.dir === t.folder.value) t.reading.value = p;
    }),
    on("folder:done", (r) => {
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
    on("look:progress", (p) => {
      if (p?.dir === t.folder.value) t.looking.value = p;
    }),
    on("look:done", (d) => {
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
    on("better:found", (f) => {
      const done = (runOf(t, "check").result ?? {}) as { issues?: Issue[] | null };
      if (f && typeof f.path === "string") setRun(t, "check", { result: { ...done, issues: [...(done.issues ?? []), { ...f, problem: f.problem || "better" }] } });
    }),
    on("better:done", done("better")),
    on("dupes:progress", progress("dupes")),
    on("dupes:done", done("dupes")),
    on("convert:file", perFile("convert")),
    on("convert:done", done("convert")),
    on("tags:looking", working("tags")),
    on("tags:match", (m) => putMatch(t, m)),
    on("tags:done", (d) => {
      batch(() => {
        setRun(t, "tags", { running: false, progress: null, error: d?.error ?? "" });
        t.tagsAsked.value = [];
      });
      if (st.view.value !== "tools" && !d?.error) pageToast(st, tagsFoundText(matchesOf(t)));
    }),
    on("tagwrite:file", working("tagwrite")),
    on("tagwrite:done", done("tagwrite")),
    on("files:dropped", (d) => {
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
export function changedFiles(st: State, t: Tools): void {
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
export function toolCall(st: State, t: Tools, tool: string, run: () => Promise<unknown>): Promise<unknown> {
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

export function paths(t: Tools, kinds?: string[]): string[] {
  const list = t.files.value.filter((f) => !kinds || kinds.includes(String(f.kind ?? "")));
  return list.map((f) => f.path);
}

// The files compared: the dropped ones, else the folder with the folders inside it ("And inside"),
// else the files read from the folder itself; more folders are searched whole.
export function startDupes(st: State, t: Tools, mode: string, more: string[] = []): void {
  const dropped = t.dropped.value;
  const whole = dropped.length === 0 && t.deep.value;
  const files = dropped.length ? dropped : whole ? [] : paths(t);
  void toolCall(st, t, "dupes", () => ToolsService.FindDupes({ dirs: whole ? [t.folder.value, ...more] : more, files, mode }));
}

export function startCheck(st: State, t: Tools, zorv: boolean): void {
  batch(() => {
    t.fixes.value = {};
    setRun(t, "check", { result: null });
  });
  void toolCall(st, t, "check", () => ToolsService.CheckFiles({ ...folderRequest(t), zorv }));
}

// ---- the page ----

export function ErrorLine({ run }: { run: Run }) {
  return run.error ? <p class="formerror" role="alert">{run.error}</p> : null;
}

export function Bar({ text, p }: { text: string; p: Progress | null }) {
  if (!p) return null;
  return <p role="status">{p.total ? `${text} ${p.done ?? 0} of ${p.total}` : text}</p>;
}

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

export function showTool(st: State, t: Tools, tool: string): void {
  pickTool(st, tool);
  openTool(st, t);
}

export function FileCount({ t }: { t: Tools }) {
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

export interface FileEvent {
  path: string;
  status?: string; // "working", "done", "none", "failed", "skipped"
  detail?: string; // fill: what was done, or why not
  remaining?: number; // fill: OpenSubtitles downloads left, when it said
  done?: number; // convert: the fraction done
  out?: string; // convert: the result's path
  size?: number; // convert: the result's size
  error?: string; // convert: why it failed or was skipped
}

export const outcomesOf = (run: Run) => ((run.result ?? {}) as FileOutcomes).files ?? {};

// A file's outcome in a subtitles and lyrics run.
export function fillOutcome(e: FileEvent | undefined): string {
  if (!e) return "";
  if (e.status === "working") return "Working on it…";
  if (e.status === "none") return capitalized(e.detail || "Found none");
  if (e.status === "failed") return `Failed: ${e.detail || "it didn't work"}`;
  return capitalized(e.detail || "Done");
}

// The OpenSubtitles downloads left, as the newest file that said so tells it.
export function remainingOf(files: Record<string, FileEvent>): number | undefined {
  let left: number | undefined;
  for (const e of Object.values(files)) if (typeof e.remaining === "number") left = e.remaining;
  return left;
}

// What a file lacks for the subtitles and lyrics tool: a song its lyrics, a video its subtitles.

// which a test may give only some fields.
// A catalogue's candidate and a song's match as the page keeps them: the back end's records, of
export type TagFound = Partial<api.retag_Found>;

export interface TagMatch extends Partial<Omit<api.TagsMatch, "found">> {
  path: string;
  found?: TagFound[] | null;
}

// The toast when matching ends while another view shows.
export function tagsFoundText(matches: TagMatch[]): string {
  const sure = matches.filter((m) => m.sure).length;
  const pick = matches.filter((m) => !m.sure && !m.picked && (m.found ?? []).length > 0).length;
  return `Tags & covers found ${sure} of ${matches.length}${pick ? `, ${pick} for you to pick` : ""}`;
}

export function matchesOf(t: Tools): TagMatch[] {
  return (runOf(t, "tags").result as TagMatch[] | null) ?? [];
}

// A match replaces the one of its file.
export function putMatch(t: Tools, m: TagMatch): void {
  if (!m || typeof m.path !== "string") return;
  setRun(t, "tags", { result: [...matchesOf(t).filter((x) => x.path !== m.path), m] });
}

// Starts looking files up; the sidebar counts those left while it runs.
export function matchTags(st: State, t: Tools, paths: string[]): void {
  batch(() => {
    setRun(t, "tags", { result: [] });
    t.tagsAsked.value = paths;
  });
  void toolCall(st, t, "tags", () => ToolsService.MatchTags({ paths, again: false })).then(() => {
    if (!runOf(t, "tags").running) t.tagsAsked.value = [];
  });
}
