// The save and move window: the page loaded with "?save=<id>" (and "&move=1" for renaming or
// moving). It asks where a pending download goes and under what name, or where a download moves,
// keeps its window's height fitted to the form, and closes itself when done.

import { useEffect, useRef, useState } from "preact/hooks";
import { asError, win } from "./bridge";
import { categories, categoryOf } from "./format";
import { shortPath } from "./rows";
import { clashMark, clashQuestion, nameParts, selectionEnd, waitsNote, type Clash, type ScheduleLike } from "./saving";
import type { Download, Queue, Settings } from "./state";
import { DownloadsService, QueuesService, SettingsService, SystemService } from "./api";

const clashDelay = 200;

type Kind = "save" | "later" | "download" | "now" | "add";

interface Loaded {
  d: Download;
  settings: Settings;
  home: string;
  queues: Queue[];
}

// Keeps the window's height at the form's height times the zoom plus the window's frame.
function useFit(box: { current: HTMLElement | null }, ready: boolean) {
  useEffect(() => {
    const el = box.current;
    if (!ready || !el || typeof ResizeObserver === "undefined") return;
    let serial = 0;
    const fit = async () => {
      const mine = ++serial;
      try {
        const [size, zoom] = await Promise.all([win.size(), SystemService.Zoom().catch(() => 1)]);
        if (mine !== serial) return;
        const z = typeof zoom === "number" && zoom > 0 ? zoom : 1;
        const height = Math.ceil(el.getBoundingClientRect().height * z + (size.height - size.pageHeight));
        if (height !== size.height) await win.setSize(size.width, height);
      } catch {
        // A window that can't be measured or sized keeps its size; the form still works.
      }
    };
    const watcher = new ResizeObserver(() => void fit());
    watcher.observe(el);
    return () => watcher.disconnect();
  }, [ready]);
}

export function SaveWindow({ id, move }: { id: string; move: boolean }) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [loadError, setLoadError] = useState("");
  const [places, setPlaces] = useState<string[]>([]);
  const [base, setBase] = useState("");
  const [ext, setExt] = useState("");
  const [folder, setFolder] = useState("");
  const [queue, setQueue] = useState("main");
  const [remember, setRemember] = useState(false);
  const [clash, setClash] = useState<Clash | null>(null);
  const [question, setQuestion] = useState<{ clash: Clash; kind: Kind } | null>(null);
  const [error, setError] = useState("");
  const [working, setWorking] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const clashSerial = useRef(0);
  const firstBase = useRef("");

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      void win.close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    void (async () => {
      try {
        const [d, settings, placeList, home, queues] = await Promise.all([
          DownloadsService.Get(id),
          SettingsService.Get(),
          SettingsService.Places(),
          SettingsService.Home(),
          QueuesService.List().catch(() => []),
        ]);
        const parts = nameParts(d, move);
        setBase(parts.base);
        firstBase.current = parts.base;
        setExt(parts.ext);
        setFolder(move ? String(d.directory ?? "") : String(settings?.downloadDir ?? ""));
        setQueue(d.queue || "main");
        setPlaces(Array.isArray(placeList) ? placeList : []);
        setLoaded({ d, settings: settings ?? {}, home: typeof home === "string" ? home : "", queues: Array.isArray(queues) ? queues : [] });
      } catch (e) {
        setLoadError(asError(e).message || "That didn't work");
      }
    })();
  }, [id, move]);

  useEffect(() => {
    const field = nameField.current;
    if (!loaded || !field) return;
    field.focus();
    field.setSelectionRange(0, selectionEnd(field.value, ext !== ""));
  }, [loaded]);

  const fileName = base + ext;

  // Asks about clashes 200 ms after the last change of name or folder; only the newest answer counts.
  useEffect(() => {
    if (!loaded) return;
    const mine = ++clashSerial.current;
    const timer = setTimeout(() => {
      DownloadsService.Clash(id, folder, fileName).then(
        (c) => mine === clashSerial.current && setClash(c && c.existing ? c : null),
        () => mine === clashSerial.current && setClash(null),
      );
    }, clashDelay);
    return () => clearTimeout(timer);
  }, [loaded, folder, fileName]);

  useFit(box, !!loaded || !!loadError);

  const title = move ? "Rename or move" : "Save download";
  if (!loaded) {
    return (
      <div class="savewin" ref={box}>
        <h1>{title}</h1>
        {loadError ? <p class="formerror" role="alert">{loadError}</p> : <p class="dim">Loading…</p>}
        <div class="actions">
          <button onClick={() => void win.close()}>Close</button>
        </div>
      </div>
    );
  }

  const { d, home, queues } = loaded;
  const chosen = queues.find((q) => q.id === queue);
  const stopped = !move && queue !== "main" && !!chosen && !chosen.running;
  const cat = categories[categoryOf(d.name ?? "", d.label, d.kind)];

  // The name goes out when the user changed it (always when moving): an untouched stream name
  // keeps the extension the download will really get.
  const finish = async (kind: Kind, name: string, replace: boolean, changed = base !== firstBase.current) => {
    if (move) {
      await DownloadsService.Move(id, { directory: folder, filename: name, replace });
    } else {
      const filename = changed ? name : "";
      await DownloadsService.Confirm(id, { directory: folder, filename, start: kind !== "later", remember, replace, queue });
      if (kind === "now") await QueuesService.StartNow(id);
    }
    await win.close();
  };

  const run = async (fn: () => Promise<void>) => {
    if (working) return;
    setWorking(true);
    setError("");
    try {
      await fn();
    } catch (e) {
      setError(asError(e).message || "That didn't work");
    } finally {
      setWorking(false);
    }
  };

  // Saving asks about clashes once more: a clash becomes a question, else the answer goes out.
  const submit = (kind: Kind) =>
    run(async () => {
      const c = await DownloadsService.Clash(id, folder, fileName);
      if (c && c.existing) {
        setQuestion({ clash: c, kind });
        return;
      }
      await finish(kind, fileName, false);
    });

  const answer = (how: "both" | "replace") => {
    const q = question;
    if (!q) return;
    setQuestion(null);
    void run(() => (how === "both" ? finish(q.kind, q.clash.keepBoth || fileName, false, true) : finish(q.kind, fileName, true)));
  };

  const cancel = () =>
    move
      ? void win.close()
      : void run(async () => {
          await DownloadsService.Remove(id, false);
          await win.close();
        });

  const primary: Kind = move ? "save" : stopped ? "add" : "download";
  // One accent button at a time: while the clash question is open, its answer has it.
  const accent = question ? undefined : "primary";
  const onFieldKey = (e: KeyboardEvent) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    void submit(primary);
  };

  const choose = () =>
    void run(async () => {
      const picked = await SettingsService.ChooseFolder(folder);
      if (typeof picked === "string" && picked) setFolder(picked);
    });
  const forget = (place: string) =>
    void run(async () => {
      const next = await SettingsService.ForgetPlace(place);
      setPlaces(Array.isArray(next) ? next : []);
    });

  return (
    <div class="savewin" ref={box}>
      <div class="savehead">
        <span class="tile" style={{ background: cat.tile, color: cat.ink }} aria-hidden="true">{cat.label.slice(0, 1)}</span>
        <h1>{title}</h1>
      </div>
      <label class="field">
        <span>Name</span>
        <span class="namebox">
          <input ref={nameField} aria-label="Name" value={base} onInput={(e) => setBase((e.currentTarget as HTMLInputElement).value)} onKeyDown={onFieldKey} />
          {ext ? <span class="ext" aria-label="Extension">{ext}</span> : null}
        </span>
      </label>
      {clash ? <p class="clash" role="status">{clashMark(clash)}</p> : null}
      <label class="field">
        <span>Folder</span>
        <span class="namebox">
          <input aria-label="Folder" value={folder} onInput={(e) => setFolder((e.currentTarget as HTMLInputElement).value)} onKeyDown={onFieldKey} />
          <button onClick={choose}>Choose…</button>
        </span>
      </label>
      {places.length ? (
        <div class="places" role="group" aria-label="Places">
          {places.map((p) => (
            <span key={p} class="place">
              <button aria-pressed={p === folder} onClick={() => setFolder(p)}>{shortPath(p, home)}</button>
              {p !== loaded.settings.downloadDir ? <button class="forget" aria-label={`Forget ${p}`} onClick={() => forget(p)}>×</button> : null}
            </span>
          ))}
        </div>
      ) : null}
      {!move && queues.length > 1 ? (
        <label class="field">
          <span>Queue</span>
          <select aria-label="Queue" value={queue} onChange={(e) => setQueue((e.currentTarget as HTMLSelectElement).value)}>
            {queues.map((q) => <option key={q.id} value={q.id}>{q.name}</option>)}
          </select>
        </label>
      ) : null}
      {!move ? (
        <label class="check">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember((e.currentTarget as HTMLInputElement).checked)} />
          <span>Always save here</span>
          <span class="dim">Don't ask again; new downloads go straight to this folder</span>
        </label>
      ) : null}
      {stopped && chosen ? <p class="dim">{waitsNote(chosen as { name: string; schedule?: ScheduleLike })}</p> : null}
      {question ? (
        <div class="question" role="alertdialog" aria-label={clashQuestion(question.clash)}>
          <h2>{clashQuestion(question.clash)}</h2>
          {question.clash.keepBoth ? <p>Keep both saves this one as {question.clash.keepBoth}</p> : null}
          <div class="actions">
            <button onClick={() => (setQuestion(null), nameField.current?.focus())}>Change name</button>
            <button class={question.clash.inUse ? "primary" : undefined} onClick={() => answer("both")}>Keep both</button>
            {!question.clash.inUse ? <button class="primary" onClick={() => answer("replace")}>Replace</button> : null}
          </div>
        </div>
      ) : null}
      {error ? <p class="formerror" role="alert">{error}</p> : null}
      <div class="actions">
        <button onClick={cancel} disabled={working}>Cancel</button>
        {move ? (
          <button class={accent} disabled={working} onClick={() => void submit("save")}>Save</button>
        ) : stopped && chosen ? (
          <>
            <button disabled={working} onClick={() => void submit("now")}>Download now</button>
            <button class={accent} disabled={working} onClick={() => void submit("add")}>Add to {chosen.name}</button>
          </>
        ) : (
          <>
            <button disabled={working} onClick={() => void submit("later")}>Later</button>
            <button class={accent} disabled={working} onClick={() => void submit("download")}>Download</button>
          </>
        )}
      </div>
    </div>
  );
}
