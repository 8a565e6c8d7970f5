// The Tools page's subtitles and lyrics: finding and putting them into or beside the files.

import { useEffect, useState } from "preact/hooks";
import { on } from "../bridge";
import { languageChoices } from "../pagerules";
import { OpenSubtitlesAccount } from "../settings";
import { request, type State } from "../state";
import { ToolsService } from "../api";
import { base, ErrorLine, FileCount, fillOutcome, outcomesOf, paths, remainingOf, runOf, setRun, toolCall, type ToolFile, type Tools } from "./shared";

const lacksFill = (f: ToolFile) => (f.kind === "song" ? !f.hasLyrics : !(f.languages ?? []).length);

export function Subtitles({ st, t }: { st: State; t: Tools }) {
  const run = runOf(t, "subtitles");
  const [from, setFrom] = useState("opensubtitles");
  const [site, setSite] = useState("");
  const [sidecar, setSidecar] = useState(false);
  const [language, setLanguage] = useState(st.settings.value.captions?.language || "en");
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
