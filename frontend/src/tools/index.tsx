// The Tools page: a bar of the seven tools over the folder in use. The overview looks the folder
// over; the other tools work on the videos and songs read from it (or on the files dropped).
// The page's tool state lives as long as the window, so that work started here goes on being
// followed while another view shows. One file per tool, the shared parts in shared.tsx.

import { useEffect, useState } from "preact/hooks";
import { fullPath } from "../pagerules";
import { shortPath } from "../rows";
import { request, toolIds, type State } from "../state";
import { SettingsService, ToolsService } from "../api";
import { Check } from "./check";
import { Convert } from "./convert";
import { Dupes } from "./dupes";
import { Subtitles } from "./fill";
import { Overview } from "./look";
import { Rename } from "./rename";
import { openTool, showTool, type Tools, toolsOf, toolTitles, useFolder } from "./shared";
import { Tags } from "./tags";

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
