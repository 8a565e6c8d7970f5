// The dialogs over the main window that settle one download (where else to look, the file already
// there, a refreshed link, a checksum), the queue sheet, the browser setup dialog and the legal sheet.

import { useEffect, useState } from "preact/hooks";
import { pastedChecksum } from "./checksum";
import { redownload } from "./downloads";
import { formatSize, formatTime } from "./format";
import { Modal } from "./modal";
import { DeleteQueue, QueueSheet } from "./queues";
import { type Download, request, showDialog, type State, toast } from "./state";
import { SubscriptionSheet } from "./subscriptions";
import { DownloadsService, SetupService, SystemService } from "./api";

const nameOf = (d: Download) => d.name || d.title || d.url || d.id;

// Loads something once for a dialog; a failure shows as a bad toast and leaves it empty.
function useLoad<T>(st: State, key: string, fn: () => Promise<T>, deps: unknown[]): T | undefined {
  const [value, setValue] = useState<T | undefined>(undefined);
  useEffect(() => {
    let live = true;
    void request(st, key, fn).then((v) => live && setValue(v));
    return () => {
      live = false;
    };
  }, deps);
  return value;
}

interface Found {
  title?: string;
  by?: string;
  seconds?: number;
  url?: string;
  match?: boolean;
}

const sites: Array<[string, string]> = [["youtube", "YouTube"], ["soundcloud", "SoundCloud"]];

function WhereElse({ st, d, close }: { st: State; d: Download; close: () => void }) {
  const [site, setSite] = useState("");
  const [found, setFound] = useState<Found[]>([]);
  const [picked, setPicked] = useState("");
  const [remember, setRemember] = useState(false);
  const search = (s: string) =>
    void request(st, `${d.id}:search`, async () => {
      setSite(s);
      setPicked("");
      const list = await DownloadsService.SearchElsewhere(d.id, s);
      setFound(Array.isArray(list) ? list : []);
    });
  const use = () =>
    void request(st, `${d.id}:use`, async () => {
      await DownloadsService.UseFound(d.id, picked.trim(), site, remember);
      close();
    });
  const siteName = sites.find(([k]) => k === site)?.[1] ?? "";
  return (
    <>
      <p>{nameOf(d)}: no match on YouTube Music.</p>
      <div class="tools">
        <button onClick={() => void request(st, `${d.id}:resume`, async () => (await DownloadsService.Resume(d.id), close()))}>Try again</button>
        {sites.map(([k, label]) => <button key={k} aria-pressed={site === k} onClick={() => search(k)}>Look on {label}</button>)}
      </div>
      {found.length ? (
        <ul class="found" role="radiogroup" aria-label="Results">
          {found.map((f) => (
            <li key={f.url}>
              <label class="check">
                <input type="radio" name="found" checked={picked === f.url} onChange={() => setPicked(f.url ?? "")} />
                <span>{f.title} · {f.by} · {formatTime(f.seconds ?? 0)}{f.match ? <b> Matches</b> : null}</span>
              </label>
            </li>
          ))}
        </ul>
      ) : null}
      <div class="form">
        <input aria-label="Or paste a link" placeholder="Or paste a link" value={found.some((f) => f.url === picked) ? "" : picked}
          onInput={(e) => setPicked((e.currentTarget as HTMLInputElement).value)} />
        {siteName ? (
          <label class="check">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember((e.currentTarget as HTMLInputElement).checked)} />
            <span> Look on {siteName} for the other songs YouTube Music doesn't have</span>
          </label>
        ) : null}
      </div>
      <div class="actions">
        <button onClick={close}>Close</button>
        <button class="primary" disabled={!picked.trim()} onClick={use}>Use this</button>
      </div>
    </>
  );
}

interface Side {
  name?: string;
  size?: number;
  estimated?: boolean;
  modified?: number;
  length?: number;
  bitrate?: number;
  format?: string;
  width?: number;
  height?: number;
  title?: string;
  artist?: string;
  album?: string;
  quality?: string;
  source?: string;
}

export function sideFacts(s: Side): Array<[string, string]> {
  const quality = s.quality || (s.bitrate ? `${s.bitrate} kb/s` : "");
  return [
    ["Name", s.name ?? ""],
    ["Size", s.size ? `${s.estimated ? "~" : ""}${formatSize(s.size)}` : ""],
    ["Length", s.length ? formatTime(s.length) : ""],
    ["Quality", quality],
    ["Picture", s.width && s.height ? `${s.width}×${s.height}` : ""],
    ["Format", s.format ?? ""],
    ["Title", s.title ?? ""],
    ["Artist", s.artist ?? ""],
    ["Album", s.album ?? ""],
    ["Saved", s.modified ? new Date(s.modified).toLocaleString() : ""],
    ["From", s.source ?? ""],
  ];
}

function Compare({ st, d, close }: { st: State; d: Download; close: () => void }) {
  const c = useLoad(st, `${d.id}:compare`, () => DownloadsService.Compare(d.id), [d.id]);
  const settle = (how: string) =>
    void request(st, `${d.id}:settle`, async () => {
      await DownloadsService.Settle(d.id, how);
      close();
    });
  // The download's own picture, which the program serves under "/art/", heads its side.
  const art = typeof d.art === "string" && d.art.startsWith("/art/") ? d.art : "";
  const column = (title: string, s: Side | undefined, picture = "") => (
    <section aria-label={title}>
      <h3>{title}</h3>
      {picture ? <img class="picture" src={picture} alt={`The picture of ${nameOf(d)}`} /> : null}
      <dl>{s ? sideFacts(s).filter(([, v]) => v).map(([k, v]) => <div key={k}><dt>{k}</dt><dd>{v}</dd></div>) : null}</dl>
    </section>
  );
  return (
    <>
      <div class="compare">
        {column("In the folder", c?.there)}
        {column("Coming", c?.coming, art)}
      </div>
      <div class="actions">
        <button onClick={() => settle("skip")}>Skip</button>
        <button onClick={() => settle("replace")}>Replace</button>
        <button class="primary" onClick={() => settle("both")}>Keep both</button>
      </div>
    </>
  );
}

function Refresh({ st, d, close }: { st: State; d: Download; close: () => void }) {
  const [link, setLink] = useState("");
  const refresh = () =>
    void request(st, `${d.id}:refresh`, async () => {
      await DownloadsService.Refresh(d.id);
      close();
    });
  const relink = () =>
    void request(st, `${d.id}:relink`, async () => {
      await DownloadsService.Relink(d.id, link);
      toast(st, `${nameOf(d)} carries on with the new link`, "good");
      close();
    });
  return (
    <>
      <p>The link of {nameOf(d)} expired.</p>
      {d.refreshable ? <button onClick={refresh}>Open the page it came from</button> : null}
      <div class="form">
        <input aria-label="New link" placeholder="Paste a new link" value={link} onInput={(e) => setLink((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === "Enter" && link.trim() && (e.preventDefault(), relink())} />
      </div>
      <div class="actions">
        <button onClick={close}>Close</button>
        <button class="primary" disabled={!link.trim()} onClick={relink}>Use this link</button>
      </div>
    </>
  );
}

function Checksum({ st, d, close }: { st: State; d: Download; close: () => void }) {
  const [text, setText] = useState("");
  const algo = pastedChecksum(text);
  const c = d.check;
  const check = (sum: string) =>
    void request(st, `${d.id}:check`, async () => {
      await DownloadsService.Check(d.id, sum.trim());
      close();
    });
  const copy = () =>
    void request(st, `${d.id}:sha`, async () => {
      await DownloadsService.CopyChecksum(d.id);
      toast(st, "SHA-256 copied", "good");
    });
  return (
    <>
      {c?.want ? <p>Known {c.algo}: <code>{c.want}</code>{c.result ? ` (${c.result})` : ""}</p> : null}
      <div class="form">
        <input aria-label="Checksum" placeholder="Paste a checksum" value={text} onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)} />
        {text.trim() ? <p class={algo ? "dim" : "formerror"}>{algo ? `${algo} checksum` : "That isn't an MD5, SHA-1, SHA-256, SHA-384 or SHA-512 checksum"}</p> : null}
      </div>
      <div class="actions">
        <button onClick={copy}>Copy SHA-256</button>
        <button onClick={() => (redownload(st, d), close())}>Download again</button>
        {c?.want ? <button onClick={() => check("")}>Check against the known one</button> : null}
        <button class="primary" disabled={!algo} onClick={() => check(text)}>Check</button>
      </div>
    </>
  );
}

interface Browser {
  id?: string;
  name?: string;
}

function Setup({ st }: { st: State }) {
  const setup = st.setup.value;
  // No list of browsers leaves the steps without their buttons; nothing to complain about.
  const browsers = useLoad(st, "global:browsers", () => SetupService.Browsers().catch(() => null), []) ?? [];
  const register = () =>
    void request(st, "global:register", async () => {
      const found = await SetupService.RegisterBrowsers();
      const names = (Array.isArray(found) ? found : []).filter((b) => typeof b === "string" && b);
      toast(st, names.length ? `Set up for ${names.join(", ")}` : "No supported browser found", names.length ? "good" : "bad");
    });
  return (
    <>
      <ol>
        <li>Open your browser's extensions page:{" "}
          {browsers.map((b) => (
            <button key={b.id} onClick={() => void request(st, "global:ext", () => SetupService.OpenExtensionsPage(b.id ?? ""))}>{b.name ?? b.id}</button>
          ))}
        </li>
        <li>Turn on Developer mode.</li>
        <li>Drag the extension folder onto the page, or load it unpacked{" "}
          <button onClick={() => void request(st, "global:extdir", () => SetupService.ShowExtensionFolder())}>Show the folder</button>
          {setup.extensionDir ? <code>{setup.extensionDir}</code> : null}</li>
      </ol>
      <p>Firefox: <button onClick={() => void request(st, "global:firefox", () => SystemService.OpenFirefoxAddon())}>Open the add-on page</button></p>
      <button onClick={register}>Set up browsers again</button>
      <p role="status">{setup.connected ? "Connected: the extension is talking to Zorv." : "Waiting for the extension…"}</p>
    </>
  );
}

interface Notices {
  groups?: Array<{ title?: string; parts?: Array<{ name?: string; version?: string; license?: string; note?: string; text?: number }> | null }> | null;
  texts?: string[] | null;
}

// The licence, or the open-source notices grouped with each part's name, kind and licence.
function Legal({ st, first }: { st: State; first?: "license" | "notices" }) {
  const [which, setWhich] = useState<"license" | "notices">(first ?? "license");
  const licence = useLoad(st, "global:license", () => SystemService.License(), []);
  const notices = useLoad(st, "global:notices", () => SystemService.Notices(), []);
  const texts = notices?.texts ?? [];
  return (
    <>
      <div class="tools" role="tablist">
        <button role="tab" aria-selected={which === "license"} onClick={() => setWhich("license")}>Licence</button>
        <button role="tab" aria-selected={which === "notices"} onClick={() => setWhich("notices")}>Open-source notices</button>
      </div>
      <div class="legal">
        {which === "license" ? <pre>{licence ?? ""}</pre> : (notices?.groups ?? []).map((g) => (
          <section key={g.title}>
            <h3>{g.title}</h3>
            {(g.parts ?? []).map((p) => (
              <details key={p.name}>
                <summary>{p.name}{p.version ? ` ${p.version}` : ""} <span class="dim">{g.title} · {p.license}</span></summary>
                {p.note ? <p>{p.note}</p> : null}
                {typeof p.text === "number" && texts[p.text] ? <pre>{texts[p.text]}</pre> : null}
              </details>
            ))}
          </section>
        ))}
      </div>
    </>
  );
}

const titles: Record<string, string> = {
  setup: "Connect your browser", legal: "Legal", where: "Where else to look", compare: "Compare",
  refresh: "Refresh link", check: "Check checksum",
};

export function Dialogs({ st }: { st: State }) {
  const dialog = st.dialog.value;
  if (!dialog || dialog.kind === "details") return null;
  const close = () => showDialog(st, null);
  if (dialog.kind === "queue") {
    const q = st.queues.value.find((x) => x.id === dialog.id);
    if (dialog.id && !q) return null;
    const title = dialog.deleting ? `Delete ${q?.name ?? ""}` : q ? `Edit ${q.name}` : "New queue";
    return (
      <Modal title={title} onClose={close}>
        {dialog.deleting ? <DeleteQueue st={st} id={dialog.id} close={close} /> : <QueueSheet st={st} id={dialog.id} moving={dialog.moving} close={close} />}
      </Modal>
    );
  }
  if (dialog.kind === "subscription") return <SubscriptionSheet st={st} id={dialog.id} close={close} />;
  let body;
  if (dialog.kind === "setup") body = <Setup st={st} />;
  else if (dialog.kind === "legal") body = <Legal st={st} first={dialog.which} />;
  else if ("id" in dialog) {
    const d = st.rows.get(dialog.id)?.value;
    if (!d) return null;
    const props = { st, d, close };
    body = dialog.kind === "where" ? <WhereElse {...props} /> : dialog.kind === "compare" ? <Compare {...props} />
      : dialog.kind === "refresh" ? <Refresh {...props} /> : <Checksum {...props} />;
  }
  const own = dialog.kind === "setup" || dialog.kind === "legal";
  return (
    <Modal title={titles[dialog.kind] ?? dialog.kind} onClose={close}>
      {body}
      {own ? (
        <div class="actions">
          <button onClick={close}>Close</button>
        </div>
      ) : null}
    </Modal>
  );
}
