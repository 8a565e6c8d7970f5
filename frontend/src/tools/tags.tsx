// The Tools page's tags and covers: songs matched to catalogue candidates, then written.

import { batch } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { asError } from "../bridge";
import { capitalized } from "../pagerules";
import { request, type State } from "../state";
import type * as api from "../api";
import { ToolsService } from "../api";
import { ErrorLine, FileCount, matchesOf, matchTags, putMatch, runOf, setRun, type TagFound, type TagMatch, toolCall, type ToolFile, type Tools, toolsOf } from "./shared";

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


const factsOf = (f: ToolFile): Partial<api.Info> => f.info ?? {};
const isEpisode = (f: ToolFile) => f.kind === "video" && !!(factsOf(f).tags?.season || factsOf(f).tags?.episode || factsOf(f).tags?.show);

// "Missing something": a song without a cover, artist, album or year; an episode without its show.
export function missesTags(f: ToolFile): boolean {
  const facts = factsOf(f);
  const tags = facts.tags ?? {};
  if (f.kind === "song") return !facts.cover || !tags.artist || !tags.album || !tags.date;
  return isEpisode(f) && !tags.show;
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

export function Tags({ st, t }: { st: State; t: Tools }) {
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
