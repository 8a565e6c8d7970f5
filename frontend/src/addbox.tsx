// The add-a-link box: a link is looked at while the user decides, several links go to the link
// sheet, and any other text searches the downloads and the commands.

import { useEffect, useRef, useState } from "preact/hooks";
import { clearDone } from "./actions";
import { asError } from "./bridge";
import { categories, categoryOf, formatSize, formatTime } from "./format";
import { Modal } from "./modal";
import { fromClipboard, shortPath, textClass } from "./rows";
import { type Download, go, request, select, setSearch, showCommandBox, showDialog, type State, toast } from "./state";
import { DownloadsService, SettingsService, SystemService } from "./api";

const lookDelay = 250;

export interface Look {
  kind?: string;
  title?: string;
  site?: string;
  thumbnail?: string;
  duration?: number;
  size?: number;
  qualities?: Array<{ label?: string; detail?: string; size?: number }> | null;
  list?: string;
  listCount?: number;
}

interface Added {
  download?: Download;
  duplicate?: boolean;
  playlist?: string;
}

// The quality offered first: the first whose label begins with a height of at most 1080 lines.
export function preselect(qualities: Look["qualities"]): number {
  const at = (qualities ?? []).findIndex((q) => {
    const m = /^(\d+)p/.exec(q.label ?? "");
    return !!m && Number(m[1]) <= 1080;
  });
  return at < 0 ? 0 : at;
}

// A picture from outside shows only over https (the page's content policy); otherwise the glyph.
export const showsPicture = (src: string | undefined) => !!src && /^https:\/\//i.test(src);

type Looking = { link: string; done: Promise<void>; look?: Look; error?: string };

interface Command {
  label: string;
  run: (st: State) => void;
}

const commands: Command[] = [
  { label: "Follow a channel, playlist or podcast…", run: (st) => go(st, "subscriptions") },
  { label: "Download links from a file…", run: (st) => void request(st, "global:import", () => DownloadsService.ImportLinks()) },
  { label: "Pause all", run: (st) => void request(st, "global:pauseAll", () => DownloadsService.PauseAll()) },
  { label: "Resume all", run: (st) => void request(st, "global:resumeAll", () => DownloadsService.ResumeAll()) },
  { label: "Clear finished downloads", run: (st) => clearDone(st) },
  { label: "New queue…", run: (st) => showDialog(st, { kind: "queue", id: "" }) },
  { label: "Settings", run: (st) => go(st, "settings") },
];

const linkMessage = "That doesn't look like a link (it should start with http:// or https://)";

export function AddBox({ st }: { st: State }) {
  const box = st.commandBox.value;
  const [text, setText] = useState(box?.text ?? "");
  const [looking, setLooking] = useState<Looking | null>(null);
  const [quality, setQualityState] = useState(0);
  // Read by an add that waited for the look's answer, after the answer preselected a quality.
  const qualityNow = useRef(0);
  const setQuality = (q: number) => {
    qualityNow.current = q;
    setQualityState(q);
  };
  const [folder, setFolder] = useState("");
  const [queue, setQueue] = useState("");
  const [places, setPlaces] = useState<string[]>([]);
  const [at, setAt] = useState(0);
  const current = useRef("");
  const latest = useRef<Looking | null>(null);
  const kind = textClass(text);
  const link = text.trim();
  current.current = link;

  useEffect(() => {
    void SettingsService.Places().then((p) => setPlaces(Array.isArray(p) ? p : []), () => {});
    if (box?.text) return;
    void SystemService.ClipboardText().then((t) => {
      const taken = fromClipboard(typeof t === "string" ? t : "");
      if (taken) setText((old) => old || taken);
    }, () => {});
  }, []);

  // Looks at a link 250 ms after the text stops changing; an answer for a link no longer in the
  // box is dropped.
  useEffect(() => {
    if (kind !== "link") {
      latest.current = null;
      setLooking(null);
      return;
    }
    const timer = setTimeout(() => start(link), lookDelay);
    return () => clearTimeout(timer);
  }, [link, kind]);

  const start = (l: string): Looking => {
    if (latest.current?.link === l) return latest.current;
    const entry: Looking = { link: l, done: Promise.resolve() };
    entry.done = DownloadsService.Look(l).then(
      (look) => {
        entry.look = look ?? {};
      },
      (e) => {
        entry.error = asError(e).message || "That didn't work";
      },
    ).then(() => {
      if (current.current !== l || latest.current !== entry) return;
      setQuality(preselect(entry.look?.qualities));
      setLooking({ ...entry });
    });
    entry.done = entry.done.then(() => {
      if (latest.current === entry) qualityNow.current = preselect(entry.look?.qualities);
    });
    latest.current = entry;
    setLooking(entry);
    return entry;
  };

  const close = () => showCommandBox(st, null);

  // Adds the link in the box: a looked-at file or stream with the choices made, else as it is.
  const add = (opts: { paused?: boolean; askFolder?: boolean } = {}) =>
    void request(st, "global:add", async () => {
      const l = current.current;
      if (textClass(l) !== "link") {
        toast(st, linkMessage, "bad");
        return;
      }
      let dir = folder;
      if (opts.askFolder) {
        const picked = await SettingsService.ChooseFolder(folder || String(st.settings.value.downloadDir ?? ""));
        if (typeof picked === "string" && picked) {
          dir = picked;
          setFolder(picked);
        } else if (!folder) {
          return;
        }
      }
      const entry = start(l);
      await entry.done;
      const look = entry.look;
      const looked = !entry.error && (look?.kind === "file" || look?.kind === "stream");
      const added = looked
        ? await DownloadsService.AddLooked(l, { quality: qualityNow.current, directory: dir, queue, paused: !!opts.paused })
        : await DownloadsService.Add(l);
      if (added?.duplicate) toast(st, "Already in your list");
      else if (!added?.playlist && added?.download && added.download.status !== "pending") {
        toast(st, `Downloading ${added.download.name || l}`, "good");
      }
      close();
    });

  const addLinks = () =>
    void request(st, "global:add", async () => {
      await DownloadsService.AddLinks(text);
      close();
    });

  const needle = link.toLowerCase();
  const found = kind === "search"
    ? st.downloads.value.filter((d) => (d.name ?? "").toLowerCase().includes(needle) || (d.url ?? "").toLowerCase().includes(needle)).slice(0, 6)
    : [];
  const cmds = kind === "empty" ? commands : kind === "search" ? commands.filter((c) => c.label.toLowerCase().includes(needle)) : [];
  const choices: Array<{ key: string; label: string; run: () => void }> = [
    ...found.map((d) => ({
      key: `d:${d.id}`, label: d.name || d.url || d.id,
      run: () => {
        close();
        go(st, "downloads");
        setSearch(st, "");
        select(st, d.id);
        showDialog(st, { kind: "details", id: d.id });
      },
    })),
    ...cmds.map((c) => ({ key: `c:${c.label}`, label: c.label, run: () => (close(), c.run(st)) })),
  ];
  const pick = Math.min(at, Math.max(0, choices.length - 1));

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      if (kind === "link") add({ askFolder: e.shiftKey });
      else if (kind === "several") addLinks();
      else choices[pick]?.run();
    } else if ((e.key === "ArrowDown" || e.key === "ArrowUp") && choices.length) {
      e.preventDefault();
      setAt((pick + (e.key === "ArrowDown" ? 1 : choices.length - 1)) % choices.length);
    }
  };

  const look = looking?.look;
  const failed = looking?.error;
  const running = kind === "link" && (!looking || (!look && !failed));
  const anyway = !!failed || look?.kind === "page";
  const busy = st.busy.value.has("global:add");
  const links = kind === "several" ? (text.match(/https?:\/\/\S+/gi) ?? []).length : 0;
  const cat = categories[categoryOf(look?.title ?? "", "", look?.kind === "stream" ? "stream" : "")];
  const defaultDir = String(st.settings.value.downloadDir ?? "");
  const queues = st.queues.value;

  return (
    <Modal title="Add a link" onClose={close}>
      <input aria-label="Link or search" value={text} placeholder="Paste a link, or search"
        onInput={(e) => (setText((e.currentTarget as HTMLInputElement).value), setAt(0))} onKeyDown={onKey} />
      {kind === "link" ? (
        <div class="look" aria-live="polite">
          {running ? <p class="dim">Looking at the link…</p> : null}
          {failed ? <p class="formerror">{failed}</p> : null}
          {look?.kind === "page" ? <p>This link is a web page, with no file or video on it Zorv knows how to download.</p> : null}
          {look?.kind === "list" ? (
            <>
              <p><b>{look.title || look.list}</b> · {look.site}{look.listCount ? ` · ${look.listCount} entries` : ""}</p>
              <button onClick={() => add()}>Pick from the list…</button>
            </>
          ) : null}
          {look && (look.kind === "file" || look.kind === "stream") ? (
            <>
              <div class="lookhead">
                {showsPicture(look.thumbnail) ? <img class="thumb" src={look.thumbnail} alt="" /> : <span class="tile" style={{ background: cat.tile, color: cat.ink }} aria-hidden="true">{cat.label.slice(0, 1)}</span>}
                <div>
                  <b>{look.title}</b>
                  <div class="dim">{[look.site, look.size ? formatSize(look.size) : "", look.duration ? formatTime(look.duration) : ""].filter(Boolean).join(" · ")}</div>
                </div>
              </div>
              {look.qualities?.length ? (
                <select aria-label="Quality" value={String(quality)} onChange={(e) => setQuality(Number((e.currentTarget as HTMLSelectElement).value))}>
                  {look.qualities.map((q, i) => <option key={i} value={String(i)}>{[q.label, q.detail, q.size ? formatSize(q.size) : ""].filter(Boolean).join(" · ")}</option>)}
                </select>
              ) : null}
              {look.list ? <button onClick={() => void request(st, "global:add", async () => (await DownloadsService.Add(link), close()))}>Pick from the list…</button> : null}
              <select aria-label="Folder" value={folder} onChange={(e) => {
                const v = (e.currentTarget as HTMLSelectElement).value;
                if (v !== "\u0000") return setFolder(v);
                void request(st, "global:folder", async () => {
                  const picked = await SettingsService.ChooseFolder(folder || defaultDir);
                  if (typeof picked === "string" && picked) setFolder(picked);
                });
              }}>
                <option value="">{shortPath(defaultDir, st.home.value) || "The download folder"}</option>
                {[...new Set([...places, folder])].filter((p) => p && p !== defaultDir).map((p) => <option key={p} value={p}>{shortPath(p, st.home.value)}</option>)}
                <option value={"\u0000"}>Another folder…</option>
              </select>
              {queues.length > 1 ? (
                <select aria-label="Queue" value={queue} onChange={(e) => setQueue((e.currentTarget as HTMLSelectElement).value)}>
                  <option value="">Main</option>
                  {queues.filter((q) => q.id !== "main").map((q) => <option key={q.id} value={q.id}>{q.name}</option>)}
                </select>
              ) : null}
            </>
          ) : null}
          <div class="actions">
            {!anyway ? <button disabled={busy} onClick={() => add({ paused: true })}>Add paused</button> : null}
            <button class="primary" disabled={busy} onClick={() => add()}>{anyway ? "Download anyway" : "Download"}</button>
          </div>
        </div>
      ) : null}
      {kind === "several" ? (
        <div class="look">
          <p>{links} links: choose which of them to download.</p>
          <div class="actions"><button class="primary" disabled={busy} onClick={addLinks}>Choose…</button></div>
        </div>
      ) : null}
      {choices.length ? (
        <ul class="choices" role="listbox" aria-label="Results">
          {choices.map((c, i) => (
            <li key={c.key} role="option" aria-selected={i === pick} onClick={c.run}>{c.label}</li>
          ))}
        </ul>
      ) : null}
    </Modal>
  );
}
