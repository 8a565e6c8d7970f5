// The Tools page's overview: the folder looked over, with what each tool would find there.

import { request, toolIds, type State } from "../state";
import { ToolsService } from "../api";
import { counted, fineText, lookOver, showTool, type Tools, toolTitles } from "./shared";

export function Overview({ st, t }: { st: State; t: Tools }) {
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
