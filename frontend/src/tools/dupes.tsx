// The Tools page's duplicate finder: groups of copies alike, and the unwanted ones to the bin.

import { useState } from "preact/hooks";
import { pageToast } from "../devices";
import { shortPath } from "../rows";
import { request, type State } from "../state";
import { SettingsService, ToolsService } from "../api";
import { Bar, base, changedFiles, ErrorLine, FileCount, runOf, setRun, startDupes, type Tools } from "./shared";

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

export function Dupes({ st, t }: { st: State; t: Tools }) {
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
