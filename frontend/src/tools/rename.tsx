// The Tools page's renaming: a plan of new names by a naming template, and its undoing.

import { useEffect, useState } from "preact/hooks";
import { pageToast } from "../devices";
import { request, type State } from "../state";
import type * as api from "../api";
import { ToolsService } from "../api";
import { base, changedFiles, ErrorLine, paths, runOf, setRun, type Tools } from "./shared";

type Change = api.Change;


export function Rename({ st, t }: { st: State; t: Tools }) {
  const run = runOf(t, "rename");
  const [kind, setKind] = useState("episodes");
  // The plan and the kind it was made for: a plan shows, and renames, only under its own kind.
  const [made, setMade] = useState<{ kind: string; changes: Change[] }>({ kind: "", changes: [] });
  const plan = made.kind === kind ? made.changes : [];
  const [canUndo, setCanUndo] = useState(false);
  useEffect(() => void ToolsService.CanUndoRename().then((v) => setCanUndo(v === true), () => {}), [run.result]);
  useEffect(() => {
    if (!t.files.value.length) return;
    // A plan asked for before another kind or other files were chosen may come back after the
    // newer one (an episodes plan asks TVmaze): it is dropped.
    let current = true;
    void request(st, "tools:plan", async () => {
      const p = await ToolsService.PlanRename({ dir: t.folder.value, paths: paths(t), kind, template: "", show: "" });
      if (current) setMade({ kind, changes: p?.changes ?? [] });
    });
    return () => {
      current = false;
    };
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
