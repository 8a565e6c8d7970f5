// The Tools page's file check: what is wrong with the files, and the fix for each problem.

import { useState } from "preact/hooks";
import { asError } from "../bridge";
import { pageToast } from "../devices";
import { capitalized, fixAllSentence } from "../pagerules";
import { request, type State } from "../state";
import { readKey, writeKey } from "../storage";
import { ToolsService } from "../api";
import { Bar, changedFiles, ErrorLine, type Issue, repairKey, runOf, startCheck, toolCall, type Tools } from "./shared";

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

export function Check({ st, t }: { st: State; t: Tools }) {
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
