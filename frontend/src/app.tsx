// The main window's shell: sidebar, top bar, the current view with the details pane, footer, and
// over them the add box, menus, the countdown strip, dialogs, sheets and the toast. The download,
// queue and history views, the settings pages, the tools and the devices view fill the view area.

import { effect } from "@preact/signals";
import { render, type ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { AddBox } from "./addbox";
import { type Transport, useTransport } from "./bridge";
import { type Devices, DevicesView, foldersNeedingYou } from "./devices";
import { Dialogs } from "./dialogs";
import { Details, DownloadsList, menuEntries } from "./downloads";
import { formatCount, formatSize } from "./format";
import { displayCombo, type ShortcutId } from "./keys";
import { handleKey, trackKeyboard } from "./keyboard";
import { accountColour } from "./pagerules";
import { CountdownStrip, QueuesView, queueMenuEntries } from "./queues";
import { SaveWindow } from "./save";
import { Avatar, cloudAddress, SettingsView } from "./settings";
import { Sheets } from "./sheets";
import { badges, createState, follow, go, openSettings, request, setFilter, setSearch, showCommandBox, showMenu, showSettingsSection, start, type State, tick, toggleSidebar, type View } from "./state";
import { SubscriptionsView, subscriptionMenuEntries } from "./subscriptions";
import { applyTheme } from "./theme";
import { ToolsView } from "./tools";
import { followTools } from "./tools/shared";
import { tagsLeft } from "./tools/tags";
import { SubscriptionsService } from "./api";

const titles: Record<View, string> = {
  downloads: "Downloads", queues: "Queues", subscriptions: "Subscriptions", devices: "Devices",
  history: "History", tools: "Tools", settings: "Settings",
};
const glyphs: Record<View, string> = {
  downloads: "↓", queues: "☰", subscriptions: "◉", devices: "▭", history: "◷", tools: "⚒", settings: "⚙",
};
const viewKeys: Record<View, ShortcutId> = {
  downloads: "downloads", queues: "queues", subscriptions: "subscriptions", devices: "devices",
  history: "history", tools: "tools", settings: "settings",
};
const badgeWords: Partial<Record<View, string>> = {
  downloads: "on the go", queues: "waiting in a queue", subscriptions: "new", tools: "left to look up", devices: "need you",
};

function Keys({ combo }: { combo: string }) {
  if (!combo) return null;
  return <span class="keys">{displayCombo(combo).map((k) => <kbd key={k}>{k}</kbd>)}</span>;
}

// The sections, one tab stop: arrow keys, Home and End move between the items.
function Sidebar({ st }: { st: State }) {
  const counts: Record<string, number> = { ...badges(st), tools: tagsLeft(st), devices: foldersNeedingYou(st.devices.value) };
  const latest = st.updates.value?.latest;
  const collapsed = st.sidebarCollapsed.value;
  const items: Array<{ view: View; label: string; count?: number }> = (["downloads", "queues", "subscriptions", "devices", "history", "tools"] as View[])
    .map((v) => ({ view: v, label: titles[v], count: counts[v] }));
  const onKey = (e: KeyboardEvent) => {
    const all = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>(".item")];
    const at = all.indexOf(document.activeElement as HTMLElement);
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: all.length - 1 }[e.key];
    if (to === undefined || at < 0) return;
    e.preventDefault();
    all[(to + all.length) % all.length]?.focus();
  };
  const item = (view: View, label: string, count?: number, text?: string, target: View = view) => {
    const current = st.view.value === view;
    const combo = st.keys.value[viewKeys[view]];
    const words = view === "devices" && count === 1 ? "needs you" : badgeWords[view] ?? "";
    const spoken = count ? `${label}, ${count} ${words}`.trim() : label;
    return (
      <button
        key={text ?? view}
        class="item"
        aria-current={current && !text ? "page" : undefined}
        tabIndex={current && !text ? 0 : -1}
        title={collapsed ? (combo ? `${text ?? label} (${displayCombo(combo).join("+")})` : text ?? label) : undefined}
        aria-label={text ?? spoken}
        onClick={() => {
          go(st, target);
          if (text) showSettingsSection(st, "updates");
        }}
      >
        <span class="glyph" aria-hidden="true">{glyphs[view]}</span>
        <span class="name">{text ?? label}</span>
        {count ? <span class="badge" aria-hidden="true">{formatCount(count)}</span> : null}
      </button>
    );
  };
  return (
    <nav class="sidebar" aria-label="Sections" onKeyDown={onKey}>
      {items.map((i) => item(i.view, i.label, i.count))}
      <div class="spacer" />
      {latest?.version
        ? item("settings", "Settings", undefined, latest.ready ? `Zorv ${latest.version} is ready: restart to update` : `Zorv ${latest.version} is out`)
        : null}
      <AccountItem st={st} />
      {item("settings", "Settings")}
      <button class="item" tabIndex={-1} aria-label={collapsed ? "Expand the sidebar" : "Collapse the sidebar"} aria-expanded={!collapsed} onClick={() => toggleSidebar(st)}>
        <span class="glyph" aria-hidden="true">{collapsed ? "»" : "«"}</span>
        <span class="name">{collapsed ? "Expand" : "Collapse"}</span>
      </button>
    </nav>
  );
}

// The account: its address with an avatar, or "Sign in"; both open the Zorv Cloud page.
function AccountItem({ st }: { st: State }) {
  const address = cloudAddress(st.cloud.value);
  return (
    <button class="item" tabIndex={-1} aria-label={address || "Sign in"} onClick={() => openSettings(st, "cloud")}>
      <span class="glyph" aria-hidden="true">{address ? <Avatar text={address} colour={accountColour(address)} /> : "◌"}</span>
      <span class="name">{address || "Sign in"}</span>
    </button>
  );
}

const isLink = (text: string) => /^https?:\/\/\S+$/i.test(text.trim());

function TopBar({ st }: { st: State }) {
  const view = st.view.value;
  const filter = st.filter.value;
  const sub = filter.startsWith("subscription:") ? st.subscriptions.value.find((s) => s.id === filter.slice(13)) : undefined;
  const onKey = (e: KeyboardEvent) => {
    const field = e.currentTarget as HTMLInputElement;
    if (e.key === "Enter" && isLink(field.value)) {
      e.preventDefault();
      const link = field.value.trim();
      if (view === "subscriptions") {
        void request(st, "global:find", async () => {
          await SubscriptionsService.Find(link);
          setSearch(st, "");
        });
      } else {
        showCommandBox(st, { text: link });
      }
    } else if (e.key === "Escape" && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      if (field.value) setSearch(st, "");
      else field.blur();
    }
  };
  return (
    <header class="topbar">
      <h1>{titles[view]}</h1>
      {sub ? (
        <span class="filterchip">
          {sub.title ?? sub.id}
          <button onClick={() => setFilter(st, "all")}>Show everything</button>
        </span>
      ) : null}
      <input
        type="search"
        aria-label="Search"
        placeholder={view === "subscriptions" ? "Paste a playlist link, or search" : "Paste a link, or search"}
        value={st.search.value}
        onInput={(e) => setSearch(st, (e.currentTarget as HTMLInputElement).value)}
        onKeyDown={onKey}
      />
    </header>
  );
}

// The view area; each view other than the shell's own fills it.
function ViewArea({ st }: { st: State }) {
  const view = st.view.value;
  let body: ComponentChildren;
  const listed = view === "downloads" || view === "history" || view === "queues";
  if (view === "downloads") body = <DownloadsList st={st} />;
  else if (view === "history") body = <DownloadsList st={st} />;
  else if (view === "queues") body = <QueuesView st={st} />;
  else if (view === "settings") body = <SettingsView st={st} />;
  else if (view === "subscriptions") body = <SubscriptionsView st={st} />;
  else if (view === "devices") body = <DevicesView st={st} />;
  else body = <ToolsView st={st} />;
  const details = listed && st.dialog.value?.kind === "details";
  return (
    <main class={["view", listed ? "listed" : "", details ? "withdetails" : ""].filter(Boolean).join(" ")} aria-label={titles[view]}>
      <div class="listpane">{body}</div>
      {listed ? <Details st={st} /> : null}
    </main>
  );
}

// The total speed on its own: it changes with every download's progress, the hints beside it don't.
function Speed({ st }: { st: State }) {
  const speed = st.speed.value;
  return <span class="speed" aria-label="Total speed">{speed > 0 ? `${formatSize(speed)}/s` : ""}</span>;
}

function Footer({ st }: { st: State }) {
  const keys = st.keys.value;
  const hints: Array<[ShortcutId, string]> = [["add", "Add"], ["search", "Search"], ["open", "Open"], ["toggle", "Pause"], ["remove", "Remove"]];
  return (
    <footer class="footer">
      {hints.filter(([id]) => keys[id]).map(([id, label]) => (
        <span key={id}>
          <Keys combo={keys[id]} /> {label}
        </span>
      ))}
      <Speed st={st} />
    </footer>
  );
}

function Menu({ st }: { st: State }) {
  const menu = st.menu.value;
  const ref = useRef<HTMLDivElement>(null);
  // The menu goes where it was asked, kept inside the window: a menu opened by a button hangs
  // from it, its right edge at the button's, and goes up from it when there is no room below.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!menu || !el) return;
    const margin = 4;
    const { width, height } = el.getBoundingClientRect();
    let left = menu.right ? menu.x - width : menu.x;
    let top = menu.y;
    if (top + height > innerHeight - margin && menu.above !== undefined && menu.above - height >= margin) top = menu.above - height;
    left = Math.max(margin, Math.min(left, innerWidth - width - margin));
    top = Math.max(margin, Math.min(top, innerHeight - height - margin));
    el.style.left = `${left}px`;
    el.style.top = `${top}px`;
    el.style.visibility = "";
  }, [menu]);
  useEffect(() => {
    if (!menu) return;
    const before = document.activeElement as HTMLElement | null;
    ref.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    return () => before?.focus();
  }, [menu]);
  if (!menu) return null;
  const close = () => showMenu(st, null);
  const d = menu.kind === "download" ? st.rows.get(menu.id)?.value : undefined;
  const entries = d ? menuEntries(st, d) : menu.kind === "queue" ? queueMenuEntries(st, menu.id)
    : menu.kind === "subscription" ? subscriptionMenuEntries(st, menu.id) : [];
  const onKey = (e: KeyboardEvent) => {
    const all = [...(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const at = all.indexOf(document.activeElement as HTMLElement);
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: all.length - 1 }[e.key];
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    } else if (to !== undefined && all.length) {
      e.preventDefault();
      all[(to + all.length) % all.length]?.focus();
    }
  };
  return (
    <div class="scrim" style={{ background: "transparent" }} onPointerDown={(e) => e.target === e.currentTarget && close()}>
      <div class="menu" role="menu" aria-label="Menu" ref={ref} style={{ left: `${menu.x}px`, top: `${menu.y}px`, visibility: "hidden" }} onKeyDown={onKey}>
        {entries.map((e) => (
          <button key={e.label} role="menuitem" tabIndex={-1} onClick={() => (close(), e.run())}>{e.label}</button>
        ))}
        {entries.length === 0 ? <button role="menuitem" onClick={close}>Close</button> : null}
      </div>
    </div>
  );
}

function Toast({ st }: { st: State }) {
  const t = st.toast.value;
  return (
    <div class="toast" role="status" aria-live="polite" data-kind={t?.kind}>
      {t?.text ?? ""}
    </div>
  );
}

function Main({ st }: { st: State }) {
  return (
    <div class={st.sidebarCollapsed.value ? "shell collapsed" : "shell"}>
      <Sidebar st={st} />
      <div class="main">
        <TopBar st={st} />
        <ViewArea st={st} />
      </div>
      <Footer st={st} />
      {st.commandBox.value ? <AddBox st={st} /> : null}
      <Menu st={st} />
      <CountdownStrip st={st} />
      <Dialogs st={st} />
      <Sheets st={st} />
      <Toast st={st} />
    </div>
  );
}

// Starts the page on a transport: the dialog window's page when the address asks for one, else
// the main window. A page loaded ahead of need ("?spare") waits until its window is taken for a
// dialog, then shows what the address it was taken for asks.
export function boot(transport: Transport): State | undefined {
  useTransport(transport);
  const el = document.getElementById("app");
  if (!el) throw new Error("missing #app element");
  const root = document.documentElement;
  trackKeyboard(root);
  if (new URLSearchParams(location.search).has("spare") && transport.claimed) {
    void transport.claimed().then(
      () => show(el, root),
      () => undefined,
    );
    return undefined;
  }
  return show(el, root);
}

function show(el: HTMLElement, root: HTMLElement): State | undefined {
  const query = new URLSearchParams(location.search);
  const save = query.get("save");
  if (save !== null) {
    render(<SaveWindow id={save} move={query.has("move")} />, el);
    return undefined;
  }
  const st = createState();
  follow(st);
  followTools(st);
  // The subscription badge is counted again every minute.
  setInterval(() => tick(st, Date.now()), 60_000);
  effect(() => applyTheme(root, st.settings.value));
  window.addEventListener("keydown", (e) => handleKey(st, e));
  // The first loads are asked before the shell renders, so that their answers are on their way
  // meanwhile; they arrive after this script has ended. The shell is drawn once they are in, with
  // the list, so that the page lays out and paints once before the rows rather than first a
  // shell saying "Starting…" and then the list; it says "Starting…" when they are slow to come.
  let drawn = false;
  const draw = () => {
    if (drawn) return;
    drawn = true;
    clearTimeout(slow);
    render(<Main st={st} />, el);
  };
  const slow = setTimeout(draw, startingAfter);
  void start(st, { loaded: draw });
  return st;
}

// How long the window waits for the first loads before it shows the shell saying "Starting…".
const startingAfter = 400;
