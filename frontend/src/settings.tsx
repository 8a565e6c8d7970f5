// The Settings view: the list of its ten pages and the page shown. Every change goes to the program
// at once as the whole settings record with the one key replaced (setSetting).

import { useEffect, useState } from "preact/hooks";
import { asError, on } from "./bridge";
import { useNow, useQuiet } from "./hooks";
import { comboOf, displayCombo, shortcutGroups, shortcuts, type Shortcut } from "./keys";
import { accountColour, ago, avatarLetter, keysDiffer, languageChoices, minutesSeconds, pickerTakes, setShortcut, waitLeft } from "./pagerules";
import { standing } from "./queues";
import type { QueueRecord } from "./queuesheet";
import { shortPath } from "./rows";
import type * as api from "./api";
import { CloudService, NodeService, QueuesService, SettingsService, SystemService, ToolsService } from "./api";
import {
  putCloud, putStartAtLogin, request, setSetting, type Settings, settingsPage, settingsPages, showDialog, showSettingsSection, type StartAtLogin, type State, toast, type Updates, updatesArrived,
} from "./state";

const pageTitles: Record<string, string> = {
  general: "General", queues: "Queues", naming: "File names", captions: "Subtitles & lyrics", keys: "Shortcuts",
  access: "Accessibility", browser: "Browser", cloud: "Zorv Cloud", updates: "Updates", about: "About",
};

function Check({ label, hint, checked, onChange, disabled }: { label: string; hint?: string; checked: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <label class="check">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)} />
      <span>{label}{hint ? <span class="dim"> {hint}</span> : null}</span>
    </label>
  );
}

function Numbers({ label, hint, value, from, to, onChange }: { label: string; hint?: string; value: number; from: number; to: number; onChange: (n: number) => void }) {
  const all = Array.from({ length: to - from + 1 }, (_, i) => from + i);
  return (
    <label class="field">
      <span class="label">{label}</span>
      <select value={String(value)} onChange={(e) => onChange(Number((e.currentTarget as HTMLSelectElement).value))}>
        {all.map((n) => <option key={n} value={String(n)}>{n}</option>)}
      </select>
      {hint ? <span class="hint">{hint}</span> : null}
    </label>
  );
}

function General({ st }: { st: State }) {
  const s = st.settings.value;
  const login = st.startAtLogin.value;
  const dir = typeof s.downloadDir === "string" ? s.downloadDir : "";
  const change = () =>
    void request(st, "global:folder", async () => {
      const picked = await SettingsService.ChooseFolder(dir);
      if (typeof picked === "string" && picked) await setSetting(st, "downloadDir", picked);
    });
  const themes: Array<[string, string]> = [["", "System"], ["light", "Light"], ["dark", "Dark"]];
  return (
    <>
      <div class="field">
        <span class="label">Save to</span>
        <code>{shortPath(dir, st.home.value)}</code>
        <button onClick={change}>Change…</button>
      </div>
      <Check label="Ask where to save each download" checked={!!s.ask} onChange={(v) => void setSetting(st, "ask", v)} />
      <Check label="Notify when a download finishes" checked={!!s.notify} onChange={(v) => void setSetting(st, "notify", v)} />
      <Numbers label="Downloads at once" hint="The rest wait their turn" value={Number(s.maxActive ?? 3)} from={1} to={10} onChange={(n) => void setSetting(st, "maxActive", n)} />
      <Numbers label="Connections per download" value={Number(s.connections ?? 8)} from={1} to={32} onChange={(n) => void setSetting(st, "connections", n)} />
      <StartAtLoginRow st={st} login={login} />
      <div class="field" role="group" aria-label="Theme">
        <span class="label">Theme</span>
        {themes.map(([value, label]) => (
          <button key={label} aria-pressed={(s.theme ?? "") === value} onClick={() => void setSetting(st, "theme", value)}>{label}</button>
        ))}
      </div>
    </>
  );
}

export function setStartAtLogin(st: State, on: boolean): Promise<StartAtLogin | undefined> {
  return request(st, "global:login", async () => {
    const now = await SettingsService.SetStartAtLogin(on);
    if (now && typeof now === "object") putStartAtLogin(st, now);
    return now;
  });
}

function StartAtLoginRow({ st, login }: { st: State; login: StartAtLogin }) {
  if (!login.available) return null;
  const copy = () =>
    void request(st, "global:copy", async () => {
      await SystemService.CopyText(login.command ?? "");
      toast(st, "Command copied", "good");
    });
  return (
    <>
      <Check label="Start Zorv when I log in" checked={!!login.on} onChange={(v) => void setStartAtLogin(st, v)} />
      {login.desktop && login.command ? (
        <p class="dim">
          {login.desktop} doesn't start programs at login by itself: add this command to its startup programs.{" "}
          <code>{login.command}</code> <button onClick={copy}>Copy</button>
        </p>
      ) : null}
    </>
  );
}

function QueuesPage({ st }: { st: State }) {
  const list: QueueRecord[] = st.queues.value;
  const running = (id: string) => st.downloads.value.filter((d) => (d.queue || "main") === id && d.status === "downloading").length;
  return (
    <>
      <ul class="plain">
        {list.map((q) => (
          <li key={q.id}>
            <button class="link" onClick={() => showDialog(st, { kind: "queue", id: q.id })}>{q.name}</button>{" "}
            <span class="dim">{standing(q, running(q.id), new Date())}</span>
            {q.id !== "main" ? (
              <button onClick={() => void request(st, `queue:${q.id}`, () => (q.running ? QueuesService.Stop(q.id) : QueuesService.Start(q.id)))}>
                {q.running ? "Stop" : "Start now"}
              </button>
            ) : null}
          </li>
        ))}
      </ul>
      <button onClick={() => showDialog(st, { kind: "queue", id: "" })}>New queue</button>
    </>
  );
}

interface NameField {
  name: string;
}

function Naming({ st }: { st: State }) {
  const naming = (st.settings.value.naming ?? {}) as Record<string, string>;
  const kinds: Array<[string, string]> = [["songs", "Songs"], ["videos", "Videos"], ["episodes", "Episodes"]];
  const [text, setText] = useState<Record<string, string>>({});
  const value = (k: string) => text[k] ?? naming[k] ?? "";
  const save = (k: string) => {
    const v = value(k);
    setText(({ [k]: _, ...rest }) => rest);
    if (v !== (naming[k] ?? "")) void setSetting(st, "naming", { ...naming, [k]: v });
  };
  const fields = (st.nameFields.value ?? {}) as Record<string, NameField[] | null>;
  return (
    <>
      {kinds.map(([k, label]) => (
        <div key={k} class="field stack">
          <span class="label" aria-hidden="true">{label}</span>
          <input class="template" aria-label={label} spellcheck={false} value={value(k)}
            onInput={(e) => setText({ ...text, [k]: (e.currentTarget as HTMLInputElement).value })} onBlur={() => save(k)} />
          <div class="chips" role="group" aria-label={`${label} fields`}>
            {(fields[k] ?? []).map((f) => (
              <button key={f.name} type="button" onClick={() => void setSetting(st, "naming", { ...naming, [k]: `${value(k)}{${f.name}}` })}>{f.name}</button>
            ))}
          </div>
        </div>
      ))}
      <p class="dim">Empty fields drop out, so {"{artist} - {title}"} is just the title when there is no artist.</p>
    </>
  );
}

interface Account {
  key?: boolean;
  user?: string;
}

// The OpenSubtitles account. The key and the password go to the program and nowhere else: they
// live in this form only until saved, and the form is emptied once they are.
export function OpenSubtitlesAccount({ st }: { st: State }) {
  const [account, setAccount] = useState<Account | undefined>(undefined);
  const [form, setForm] = useState({ key: "", user: "", password: "" });
  const [error, setError] = useState("");
  useEffect(() => void ToolsService.OpenSubtitles().then((a) => setAccount(a ?? {}), () => setAccount({})), []);
  const store = (key: string, user: string, password: string) =>
    void request(st, "global:opensubtitles", async () => {
      try {
        const a = await ToolsService.SetOpenSubtitles(key, user, password);
        setAccount(a ?? {});
        setForm({ key: "", user: "", password: "" });
        setError("");
      } catch (e) {
        setError(asError(e).message);
      }
    });
  if (!account) return null;
  if (account.key) {
    return (
      <div class="field">
        <span class="label">OpenSubtitles</span>
        <span>Key added · {account.user ? `Signed in as ${account.user}` : "Without an account"}</span>
        <button onClick={() => store("", "", "")}>Remove</button>
      </div>
    );
  }
  const put = (k: keyof typeof form) => (e: Event) => setForm({ ...form, [k]: (e.currentTarget as HTMLInputElement).value });
  return (
    <form class="form" aria-label="OpenSubtitles" onSubmit={(e) => (e.preventDefault(), store(form.key, form.user, form.password))}>
      <label>API key <input autocomplete="off" value={form.key} onInput={put("key")} /></label>
      <label>User name (optional) <input autocomplete="off" value={form.user} onInput={put("user")} /></label>
      <label>Password <input type="password" autocomplete="off" value={form.password} onInput={put("password")} /></label>
      <button type="submit" disabled={!form.key.trim()}>Save</button>
      {error ? <p class="formerror" role="alert">{error}</p> : null}
    </form>
  );
}

function Captions({ st }: { st: State }) {
  const captions: Partial<api.Captions> = st.settings.value.captions ?? {};
  const how = captions.how ?? "";
  const language = captions.language || "en";
  const set = (change: Partial<typeof captions>) => void setSetting(st, "captions", { ...captions, ...change });
  const choices: Array<[string, string]> = [["", "In the file"], ["srt", "Separate .srt"], ["off", "Off"]];
  return (
    <>
      <label class="field">
        <span class="label">Subtitles</span>
        <select value={how} onChange={(e) => set({ how: (e.currentTarget as HTMLSelectElement).value })}>
          {choices.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
        </select>
      </label>
      <label class="field">
        <span class="label">Language</span>
        <select value={language} disabled={how === "off"} onChange={(e) => set({ language: (e.currentTarget as HTMLSelectElement).value })}>
          {languageChoices(language).map((l) => <option key={l.code} value={l.code}>{l.name}</option>)}
        </select>
      </label>
      <OpenSubtitlesAccount st={st} />
    </>
  );
}

// A key picker: a click makes it listen ("Press the keys…"); the next combination is taken,
// Escape cancels, and Escape, Up, Down and Tab are never taken.
function Picker({ label, combo, listenText, emptyText, take, onPick }: {
  label: string; combo: string; listenText: string; emptyText: string; take: (e: KeyboardEvent) => string | "cancel" | null; onPick: (combo: string) => void;
}) {
  const [listening, setListening] = useState(false);
  const onKey = (e: KeyboardEvent) => {
    if (!listening) return;
    const got = take(e);
    if (got === null) {
      if (e.key === "Tab") setListening(false);
      else e.preventDefault();
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    setListening(false);
    if (got !== "cancel") onPick(got);
  };
  return (
    <button class="picker" aria-label={label} aria-pressed={listening} onClick={() => setListening(true)} onKeyDown={onKey} onBlur={() => setListening(false)}>
      {listening ? listenText : combo ? <span class="keys">{displayCombo(combo).map((k) => <kbd key={k}>{k}</kbd>)}</span> : <span class="none">{emptyText}</span>}
    </button>
  );
}

function ShortcutRow({ st, sc }: { st: State; sc: Shortcut }) {
  const custom = st.settings.value.keys;
  const combo = st.keys.value[sc.id];
  const assign = (next: string) => {
    const r = setShortcut(custom ?? undefined, sc.id, next);
    if (r.taken) {
      const other = shortcuts.find((x) => x.id === r.taken)!;
      toast(st, `${displayCombo(next).join("+")} no longer does “${other.label}”`);
    }
    void setSetting(st, "keys", r.keys);
  };
  return (
    <div class="field">
      <span class="label">{sc.label}</span>
      <Picker label={sc.label} combo={combo} listenText="Press the keys…" emptyText="No shortcut" take={(e) => pickerTakes(comboOf(e))} onPick={assign} />
      {combo !== sc.combo ? <button class="link" onClick={() => assign(sc.combo)}>Back to the default ({displayCombo(sc.combo).join("+")})</button> : null}
      {combo ? <button class="link" onClick={() => assign("")}>No shortcut</button> : null}
    </div>
  );
}

const modifierNames: Record<string, string> = { Control: "Ctrl", Meta: "Super" };

function Keys({ st }: { st: State }) {
  const s = st.settings.value;
  const skip = typeof s.skipKey === "string" ? s.skipKey : "";
  const fixed: Array<[string, string]> = [["Select the next or the previous one", "ArrowUp ArrowDown"], ["Open and close its details", "ArrowRight ArrowLeft"]];
  return (
    <>
      {shortcutGroups.map((g) => (
        <section key={g.title} aria-label={g.title}>
          <h3>{g.title}</h3>
          {g.shortcuts.map((sc) => <ShortcutRow key={sc.id} st={st} sc={sc} />)}
          {g.title === "The selected download"
            ? fixed.map(([label, keys]) => (
                <div key={label} class="field">
                  <span class="label">{label}</span>
                  <span class="keys picker">{keys.split(" ").flatMap(displayCombo).map((k) => <kbd key={k}>{k}</kbd>)}</span>
                </div>
              ))
            : null}
        </section>
      ))}
      <button disabled={!keysDiffer(s.keys ?? undefined)} onClick={() => void setSetting(st, "keys", {})}>Reset to defaults</button>
      <div class="field">
        <span class="label">Key to skip Zorv</span>
        <Picker
          label="Key to skip Zorv" combo={skip} listenText="Press a key…" emptyText="No key"
          take={(e) => (e.key === "Escape" ? "cancel" : e.key === "Tab" || !e.key ? null : modifierNames[e.key] ?? (e.key === " " ? "Space" : e.key))}
          onPick={(k) => void setSetting(st, "skipKey", k)}
        />
        {skip ? <button class="link" onClick={() => void setSetting(st, "skipKey", "")}>No key</button> : null}
        <span class="hint">Hold it while clicking a download to let the browser download it instead</span>
      </div>
    </>
  );
}

function Access({ st }: { st: State }) {
  const access = st.settings.value.access ?? {};
  const flags: Array<[keyof NonNullable<Settings["access"]>, string, string?]> = [
    ["largeText", "Larger text"],
    ["highContrast", "Higher contrast", "Stronger lines and darker labels"],
    ["reduceMotion", "Reduce motion", "Rings still fill; nothing slides or fades"],
    ["showActions", "Always show row actions", "Not only when the pointer is over a row"],
  ];
  return (
    <>
      {flags.map(([k, label, hint]) => (
        <Check key={k} label={label} hint={hint} checked={!!access[k]} onChange={(v) => void setSetting(st, "access", { ...access, [k]: v })} />
      ))}
    </>
  );
}

function Browser({ st }: { st: State }) {
  const setup = st.setup.value;
  const open = () => showDialog(st, { kind: "setup" });
  return (
    <>
      <div class="field">
        <span class="label">Browser extension</span>
        <span>{setup.connected ? "Connected: the extension is talking to Zorv" : setup.connectedBefore ? "Not connected right now" : "Not connected yet"}</span>
        <button onClick={open}>Connect…</button>
      </div>
      {setup.reloadNeeded ? (
        <div class="question">
          <h3>Reload needed</h3>
          <p>Your browser still runs the extension from before Zorv's update. Reload it on the browser's extensions page.</p>
          <button onClick={open}>Extensions page…</button>
        </div>
      ) : null}
    </>
  );
}

type NodeState = Partial<api.Node>;

// The signed-in account's address; "" when signed out.
export function cloudAddress(c: api.Cloud | null): string {
  return c?.signedIn && typeof c.email === "string" ? c.email : "";
}

export function Avatar({ text, colour }: { text: string; colour: string }) {
  return <span class="avatar" aria-hidden="true" style={{ background: colour }}>{avatarLetter(text)}</span>;
}

function CloudPage({ st }: { st: State }) {
  const address = cloudAddress(st.cloud.value);
  const [email, setEmail] = useState("");
  const [sent, setSent] = useState("");
  const [code, setCode] = useState("");
  const [node, setNode] = useState<NodeState | undefined>(undefined);
  const now = useNow(60_000);
  useEffect(() => {
    void NodeService.Status().then((n) => setNode(n ?? {}), () => {});
    return on("node:changed", (n) => setNode(n ?? {}));
  }, []);
  const sendCode = () =>
    void request(st, "global:login", async () => {
      await CloudService.Login(email.trim());
      setSent(email.trim());
      setCode("");
    });
  const verify = () =>
    void request(st, "global:verify", async () => {
      const c = await CloudService.Verify(sent, code.trim());
      putCloud(st, c ?? null);
      setSent("");
    });
  const nodeCall = (key: string, run: () => Promise<api.Node>) =>
    request(st, key, async () => {
      const n = await run();
      if (n) setNode(n);
      return n;
    });
  let account;
  if (address) {
    account = (
      <div class="field">
        <Avatar text={address} colour={accountColour(address)} />
        <span>Signed in as {address}</span>
        <button onClick={() => void request(st, "global:logout", async () => putCloud(st, (await CloudService.Logout()) ?? null))}>Sign out</button>
      </div>
    );
  } else if (sent) {
    account = (
      <form class="form" aria-label="Type the code" onSubmit={(e) => (e.preventDefault(), verify())}>
        <h3>Type the code</h3>
        <p class="dim">Sent to {sent}. It works for 10 minutes</p>
        <input aria-label="Code" autocomplete="one-time-code" value={code} onInput={(e) => setCode((e.currentTarget as HTMLInputElement).value)} />
        <button type="submit" disabled={!code.trim()}>Sign in</button>
        <button type="button" onClick={() => setSent("")}>Another address</button>
      </form>
    );
  } else {
    account = (
      <form class="form" aria-label="Sign in" onSubmit={(e) => (e.preventDefault(), sendCode())}>
        <h3>Sign in</h3>
        <p class="dim">With your email address: Zorv mails you a code, no password</p>
        <input type="email" aria-label="Email address" value={email} onInput={(e) => setEmail((e.currentTarget as HTMLInputElement).value)} />
        <button type="submit" disabled={!email.trim()}>Send code</button>
      </form>
    );
  }
  return (
    <>
      {account}
      {node && address ? (
        <section aria-label="This computer">
          <Check label="Take links from my other devices" checked={!!node.on} onChange={(v) => void nodeCall("global:node", () => NodeService.Set(v))} />
          <p>{!node.on ? "Off: nothing sent from the web app reaches this computer" : node.online ? `Connected to Zorv Cloud as ${node.name ?? ""}` : "Connecting to Zorv Cloud…"}</p>
          <ul class="plain">
            {(node.devices ?? []).map((d) => (
              <li key={d.id}>
                {d.name ?? d.id} <span class="dim">{d.seen ? `Last seen ${ago(d.seen, now)}` : "Never connected"}</span>
                {d.notify ? <span class="dim"> · gets notifications</span> : null}
                <button onClick={() => void nodeCall(`node:${d.id}`, () => NodeService.Remove(d.id)).then((n) => n && toast(st, `Removed ${d.name ?? d.id}: it can't reach your devices any more`, "good"))}>Remove</button>
              </li>
            ))}
          </ul>
          <button onClick={() => void request(st, "global:webapp", () => CloudService.OpenWebApp())}>Open the web app</button>
        </section>
      ) : null}
    </>
  );
}

function UpdatesPage({ st }: { st: State }) {
  const u: Updates = st.updates.value ?? {};
  const now = useNow(1000);
  // The wait counts from when this view arrived: a view read later carries a shorter wait, so
  // counting from checkedAt would end early. The clock ticks each second, so a view that arrived
  // since the last tick counts from its arrival.
  const left = waitLeft(st.updatesAt.value, Number(u.wait ?? 0), Math.max(now, st.updatesAt.value));
  const latest = u.latest;
  let state: string;
  if (u.checking) state = "Checking for a newer Zorv…";
  else if (latest?.version && latest.ready) state = `Zorv ${latest.version} is downloaded and checked`;
  else if (latest?.version) state = `Zorv ${latest.version} is out`;
  else state = "This is the latest Zorv";
  const check = () =>
    void request(st, "global:updates", async () => {
      try {
        updatesArrived(st, await SystemService.CheckForUpdates());
      } catch (e) {
        // A press refused (too soon, or the check failed): its text, and the view as it is now.
        toast(st, asError(e).message || "That didn't work", "bad");
        const view = await SystemService.Updates().catch(() => undefined);
        if (view) updatesArrived(st, view);
      }
    });
  const busy = st.busy.value.has("global:updates");
  return (
    <>
      <h3>Zorv {u.version ?? ""}</h3>
      <p role="status">{state}</p>
      {latest?.version && latest.ready ? <button class="primary" onClick={() => void request(st, "global:install", () => SystemService.InstallUpdate())}>Restart to update</button> : null}
      {latest?.version && !latest.ready ? <button class="primary" onClick={() => void request(st, "global:getit", () => SystemService.OpenUpdatePage())}>Get it</button> : null}
      <p class="dim">{u.checkedAt ? `Last checked ${ago(u.checkedAt, now)}` : "Not checked yet"}</p>
      {u.error ? <p class="formerror">{u.error}</p> : null}
      <button disabled={left > 0 || busy || !!u.checking} title={left > 0 ? "Zorv's feed was just read; five minutes between checks" : undefined} onClick={check}>
        {left > 0 ? `Checked, ${minutesSeconds(left)}` : "Check now"}
      </button>
      <p class="dim">
        Zorv looks for a newer version every hour and whenever you ask. An update downloads in the background and is checked against
        the signed feed before it is offered; restarting installs it.
      </p>
    </>
  );
}

interface Author {
  name?: string;
}

function About({ st }: { st: State }) {
  const version = useQuiet(() => SystemService.Version(), []);
  const author = useQuiet(() => SystemService.Author(), []);
  return (
    <>
      <h3>Zorv {typeof version === "string" ? version : ""}</h3>
      {author?.name ? (
        <p>
          By <button class="link" onClick={() => void request(st, "global:author", () => SystemService.OpenAuthorPage())}>{author.name}</button>
        </p>
      ) : null}
      <div class="field">
        <button onClick={() => showDialog(st, { kind: "legal", which: "license" })}>Licence</button>
        <button onClick={() => showDialog(st, { kind: "legal", which: "notices" })}>Notices</button>
      </div>
    </>
  );
}

const pages: Record<string, (p: { st: State }) => preact.JSX.Element> = {
  general: General, queues: QueuesPage, naming: Naming, captions: Captions, keys: Keys, access: Access,
  browser: Browser, cloud: CloudPage, updates: UpdatesPage, about: About,
};

export function SettingsView({ st }: { st: State }) {
  const page = settingsPage(st.settingsSection.value);
  const Page = pages[page]!;
  return (
    <div class="settings">
      <nav class="pagelist" aria-label="Settings pages">
        {settingsPages.map((id) => (
          <button key={id} class="item" aria-current={id === page ? "page" : undefined} onClick={() => showSettingsSection(st, id)}>
            {pageTitles[id]}
          </button>
        ))}
      </nav>
      <section class="page" aria-label={pageTitles[page]}>
        {page !== "about" ? <h2>{pageTitles[page]}</h2> : null}
        <Page st={st} />
      </section>
    </div>
  );
}
