// The Devices view: this computer and the account's other computers, their synced folders with
// state and actions, questions from other computers, sending files and the transfers under way.
// The program's devices view (DevicesService's State) is kept whole and replaced on every answer
// and "devices:changed".

import { useEffect, useState } from "preact/hooks";
import { formatSize } from "./format";
import { Modal } from "./modal";
import { ago } from "./pagerules";
import { useNow } from "./hooks";
import { shortPath } from "./rows";
import { putDevices, request, type State, toast, type ToastKind } from "./state";
import type * as api from "./api";
import { DevicesService, SettingsService, ToolsService } from "./api";

export interface Computer {
  id: string;
  name?: string;
  online?: boolean;
  seen?: number;
  route?: string;
}

export interface LinkStatus {
  state?: string;
  detail?: string;
  files?: number;
  filesDone?: number;
  bytes?: number;
  bytesDone?: number;
  held?: number;
  reason?: string;
  skipped?: Array<{ path?: string; why?: string }> | null;
}

export interface Link {
  id: string;
  device: string;
  deviceName?: string;
  dir: string;
  mode?: string;
  theirDir?: string;
  paused?: boolean;
  asked?: boolean;
  lastChange?: string | number;
  status?: LinkStatus;
}

export interface Transfer {
  id: string;
  device?: string;
  deviceName?: string;
  name?: string;
  size?: number;
  done?: number;
  state?: string;
  error?: string;
}

export type Devices = Partial<api.Devices>;

// Toasts here and on the Tools page stay 3.5 seconds, 5 when something went wrong.
export function pageToast(st: State, text: string, kind: ToastKind = "info"): void {
  toast(st, text, kind, kind === "bad" ? 5000 : 3500);
}

const routes: Record<string, string> = {
  local: "Direct, on the same network", vpn: "Through a VPN", internet: "Over the internet", routers: "Over the internet", relay: "Through Zorv Cloud's relay",
};

const modes: Record<string, string> = { mirror: "Both ways", send: "Sent one way", receive: "Comes one way" };

function timeOf(t: string | number | undefined): number {
  if (typeof t === "number") return t;
  const ms = t ? Date.parse(t) : NaN;
  return Number.isNaN(ms) ? 0 : ms;
}

export function linkState(l: Link, now: number): string {
  if (l.paused) return "Off";
  const s = l.status ?? {};
  switch (s.state) {
    case "syncing":
      return s.files ? `${s.filesDone ?? 0} of ${s.files} files · ${formatSize(s.bytesDone ?? 0)} of ${formatSize(s.bytes ?? 0)}` : "Looking for changes…";
    case "held":
      return "Needs you";
    case "missing":
      return "Folder missing";
    case "failed":
      return "Couldn't sync";
    case "asked":
      return "Waiting for a yes";
    case "waiting":
      return s.reason === "asked" ? "Waiting for a yes" : s.reason === "relay" ? "Relay used up" : s.reason === "unreachable" ? "Can't connect" : "Trying again";
    case "paused":
      return "Off";
    default: {
      const changed = timeOf(l.lastChange);
      return changed ? `Last change ${ago(changed, now)}` : "Up to date";
    }
  }
}

// The synced folders that need the user: another computer asks to sync one here, or deletions
// wait for a yes.
export function foldersNeedingYou(v: Devices | null | undefined): number {
  return (v?.links ?? []).filter((l) => l.asked || l.status?.state === "asked" || l.status?.state === "held").length;
}

// Asks the program something whose answer is the new devices view.
function ask(st: State, key: string, run: () => Promise<Devices>): Promise<Devices | undefined> {
  return request(st, key, async () => {
    const v = await run();
    if (v && typeof v === "object") putDevices(st, v);
    return v;
  });
}

interface Folder {
  path?: string;
  name?: string;
}

// Choosing a local folder, a mode and the folder on the other computer, browsed with Folders.
function SyncFolder({ st, device, close }: { st: State; device: Computer; close: () => void }) {
  const [local, setLocal] = useState("");
  const [mode, setMode] = useState("mirror");
  const [there, setThere] = useState("");
  const [folders, setFolders] = useState<Folder[]>([]);
  useEffect(() => {
    void request(st, "global:remote", async () => {
      const got = await DevicesService.Folders(device.id, there);
      // Asked for no folder, the other computer answers its places alone.
      const list = Array.isArray(got) ? got : (there ? got?.folders : got?.places) ?? [];
      setFolders(Array.isArray(list) ? list : []);
    });
  }, [there]);
  const choose = () =>
    void request(st, "global:folder", async () => {
      const picked = await SettingsService.ChooseFolder(local);
      if (typeof picked === "string" && picked) setLocal(picked);
    });
  const name = device.name ?? device.id;
  const start = () =>
    void ask(st, "global:addlink", () => DevicesService.AddLink(device.id, local, mode, there)).then((v) => {
      if (!v) return;
      pageToast(st, `Asked ${name}: ${local} syncs once it's allowed there`, "good");
      close();
    });
  return (
    <Modal title={`Sync a folder with ${name}`} onClose={close}>
      <div class="form">
        <div class="field"><span>Here</span><code>{local ? shortPath(local, st.home.value) : "No folder yet"}</code><button onClick={choose}>Choose…</button></div>
        <div class="field" role="group" aria-label="Mode">
          <button aria-pressed={mode === "mirror"} onClick={() => setMode("mirror")}>Both ways</button>
          <button aria-pressed={mode === "send"} onClick={() => setMode("send")}>Send to {name}</button>
        </div>
        <div class="field">
          <span>On {name}</span>
          <code>{there || "Its downloads folder"}</code>
          {there ? <button onClick={() => setThere("")}>Its downloads folder</button> : null}
        </div>
        <ul class="plain" aria-label={`Folders on ${name}`}>
          {folders.map((f) => <li key={f.path}><button class="link" onClick={() => setThere(f.path ?? "")}>{f.name || f.path}</button></li>)}
        </ul>
      </div>
      <div class="actions">
        <button onClick={close}>Cancel</button>
        <button class="primary" disabled={!local} onClick={start}>Sync</button>
      </div>
    </Modal>
  );
}

function LinkRow({ st, l, now }: { st: State; l: Link; now: number }) {
  const key = (a: string) => `link:${l.id}:${a}`;
  const other = () =>
    void request(st, "global:folder", async () => {
      const picked = await SettingsService.ChooseFolder(l.dir);
      if (typeof picked !== "string" || !picked) return;
      const moved = await ask(st, key("dir"), () => DevicesService.SetLinkDir(l.id, picked));
      if (moved && l.asked) await ask(st, key("allow"), () => DevicesService.Allow(l.id));
    });
  const s = l.status ?? {};
  return (
    <li data-link={l.id}>
      <code>{shortPath(l.dir, st.home.value)}</code> <span class="dim">{modes[l.mode ?? ""] ?? ""}</span>
      <span class="status">{linkState(l, now)}</span>
      {s.state === "asked" || l.asked ? (
        <>
          <button onClick={() => void ask(st, key("remove"), () => DevicesService.RemoveLink(l.id))}>Don't sync</button>
          <button onClick={() => void ask(st, key("allow"), () => DevicesService.Allow(l.id))}>Allow</button>
          <button onClick={other}>Sync into another folder…</button>
        </>
      ) : s.state === "held" ? (
        <>
          <span class="dim">{s.detail}</span>
          <button onClick={() => void ask(st, key("decide"), () => DevicesService.Decide(l.id, true))}>Delete them here too</button>
          <button onClick={() => void ask(st, key("decide"), () => DevicesService.Decide(l.id, false))}>Keep them</button>
        </>
      ) : (
        <>
          <button onClick={() => void ask(st, key("sync"), () => DevicesService.SyncNow(l.id))}>Sync now</button>
          <button onClick={other}>Sync into another folder…</button>
          <button onClick={() => void request(st, key("reveal"), () => ToolsService.RevealFile(l.dir))}>Show the folder</button>
          <button onClick={() => void ask(st, key("pause"), () => DevicesService.SetPaused(l.id, !l.paused))}>{l.paused ? "Turn on" : "Turn off"}</button>
          <button onClick={() => void ask(st, key("remove"), () => DevicesService.RemoveLink(l.id))}>Stop syncing (the files stay)</button>
        </>
      )}
      {(s.skipped ?? []).length ? (
        <ul class="plain dim">{(s.skipped ?? []).map((k) => <li key={k.path}>{k.path}: {k.why}</li>)}</ul>
      ) : null}
    </li>
  );
}

function TransferRow({ st, t, sending }: { st: State; t: Transfer; sending: boolean }) {
  return (
    <li data-transfer={t.id}>
      {t.name} <span class="dim">{sending ? "to" : "from"} {t.deviceName ?? t.device}</span>{" "}
      <span class="status">{t.error ? t.error : `${formatSize(t.done ?? 0)} of ${formatSize(t.size ?? 0)}`}</span>
      <button onClick={() => void ask(st, `transfer:${t.id}`, () => DevicesService.Cancel(t.id))}>{sending ? "Stop sending" : "Stop getting it"}</button>
    </li>
  );
}

export function DevicesView({ st }: { st: State }) {
  const now = useNow(30_000);
  const [syncing, setSyncing] = useState<Computer | null>(null);
  useEffect(() => {
    void DevicesService.State().then((v) => v && typeof v === "object" && putDevices(st, v), () => {});
  }, []);
  const v: Devices = st.devices.value ?? {};
  const computers = v.computers ?? [];
  const links = v.links ?? [];
  const send = (c: Computer) =>
    void request(st, `send:${c.id}`, async () => {
      const paths = await DevicesService.ChooseFiles();
      if (!Array.isArray(paths) || paths.length === 0) return;
      const got = await DevicesService.SendFiles(c.id, paths);
      if (got) putDevices(st, got);
      pageToast(st, `Sending ${paths.length === 1 ? "1 file" : `${paths.length} files`} to ${c.name ?? c.id}`, "good");
    });
  const relay = v.relay;
  const transfers = [...(v.outgoing ?? []).map((t) => [t, true] as const), ...(v.incoming ?? []).map((t) => [t, false] as const)];
  return (
    <div class="devices">
      <h2>This computer</h2>
      {v.this ? <p class="dim">{v.this}, on your Zorv Cloud account</p> : null}
      {relay?.limit ? <p class="dim">Relay this month: {formatSize(relay.used ?? 0)} of {formatSize(relay.limit)}</p> : null}
      {computers.length === 0 ? <p class="empty">{v.signedIn ? "No other computers on your account yet" : "Sign in to Zorv Cloud in Settings to see your devices"}</p> : null}
      {computers.map((c) => (
        <section key={c.id} class="device" aria-label={c.name ?? c.id}>
          <h3>{c.name ?? c.id}</h3>
          <p class="dim">
            {c.online ? "Online" : c.seen ? `Seen ${ago(c.seen, now)}` : "Never connected"}
            {c.route ? ` · ${routes[c.route] ?? c.route}` : ""}
          </p>
          <ul class="plain">{links.filter((l) => l.device === c.id).map((l) => <LinkRow key={l.id} st={st} l={l} now={now} />)}</ul>
          <button onClick={() => send(c)}>Send files…</button>
          <button onClick={() => setSyncing(c)}>Sync a folder…</button>
        </section>
      ))}
      {transfers.length ? (
        <section aria-label="Transfers">
          <h3>Under way</h3>
          <ul class="plain">{transfers.map(([t, out]) => <TransferRow key={t.id} st={st} t={t} sending={out} />)}</ul>
        </section>
      ) : null}
      {syncing ? <SyncFolder st={st} device={syncing} close={() => setSyncing(null)} /> : null}
    </div>
  );
}
