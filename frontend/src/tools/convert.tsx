// The Tools page's converting and shrinking: a plan per file, then the run.

import { useEffect, useState } from "preact/hooks";
import { formatSize } from "../format";
import { request, type State } from "../state";
import type * as api from "../api";
import { ToolsService } from "../api";
import { base, ErrorLine, FileCount, type FileEvent, outcomesOf, paths, runOf, setRun, toolCall, type Tools } from "./shared";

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

export function Convert({ st, t }: { st: State; t: Tools }) {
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
