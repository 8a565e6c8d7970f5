// Drives headless Chromium with the unpacked extension for the browser tests. Reads one JSON
// command a line on standard input and answers each with one JSON line on standard output.
//
//   node driver.mjs CONFIG.json
//
// The config names the browser, a fresh profile folder, the extension folder, the socket the
// browser's native messaging host dials, and the extension's npm folder (for playwright-core).

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";

const cfg = JSON.parse(readFileSync(process.argv[2], "utf8"));
const { chromium } = createRequire(`${cfg.npm}/package.json`)("playwright-core");

const context = await chromium.launchPersistentContext(cfg.profile, {
  executablePath: cfg.chromium,
  headless: false,
  ignoreDefaultArgs: ["--disable-extensions", "--disable-component-extensions-with-background-pages"],
  args: [
    "--headless=new", "--no-sandbox", "--no-first-run", "--disable-gpu",
    `--disable-extensions-except=${cfg.extension}`, `--load-extension=${cfg.extension}`,
    "--autoplay-policy=no-user-gesture-required",
  ],
  env: { ...process.env, ZORV_SOCKET: cfg.socket },
  acceptDownloads: true,
  viewport: { width: 1000, height: 700 },
});
let worker = context.serviceWorkers()[0];
if (!worker) worker = await context.waitForEvent("serviceworker", { timeout: 30000 });
let page = context.pages()[0] ?? (await context.newPage());

// The nodes of the page, closed shadow trees included.
async function piercedNodes() {
  const cdp = await context.newCDPSession(page);
  try {
    const { root } = await cdp.send("DOM.getDocument", { depth: -1, pierce: true });
    const all = [];
    const walk = (n) => {
      all.push(n);
      for (const c of [...(n.children ?? []), ...(n.shadowRoots ?? []), ...(n.contentDocument ? [n.contentDocument] : [])]) walk(c);
    };
    walk(root);
    return { cdp, all };
  } catch (err) {
    await cdp.detach();
    throw err;
  }
}

function attr(n, name) {
  const a = n.attributes ?? [];
  for (let i = 0; i < a.length; i += 2) if (a[i] === name) return a[i + 1];
  return undefined;
}

// The text under a node, its descendants' included.
function textOf(n) {
  if (n.nodeType === 3) return n.nodeValue ?? "";
  return (n.children ?? []).map(textOf).join("");
}

// The box and text of the extension's button (or, with any, element) with this class; a box only
// while it is shown.
async function control(cls, any = false) {
  const { cdp, all } = await piercedNodes();
  try {
    const n = all.find((x) => (any || x.nodeName === "BUTTON") && attr(x, "class") === cls);
    if (!n) return null;
    const text = textOf(n);
    let box = null;
    try {
      const { model } = await cdp.send("DOM.getBoxModel", { backendNodeId: n.backendNodeId });
      const q = model.border;
      box = { x: (q[0] + q[4]) / 2, y: (q[1] + q[5]) / 2 };
    } catch {
      // not shown
    }
    return { text, box };
  } finally {
    await cdp.detach();
  }
}

const handlers = {
  async open({ url }) {
    await page.goto(url, { waitUntil: "load" });
    return { title: await page.title() };
  },
  async hover({ selector }) {
    const box = await page.locator(selector).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    return {};
  },
  async control({ cls, any }) {
    return { control: await control(cls, any) };
  },
  // The pointer moves onto the extension's button and stays there.
  async point({ cls }) {
    const c = await control(cls);
    if (!c?.box) throw new Error(`the ${cls} button isn't shown`);
    await page.mouse.move(c.box.x, c.box.y, { steps: 5 });
    return {};
  },
  // The values the style attribute of the extension's element with this class takes during ms.
  async watch({ cls, ms }) {
    const { cdp, all } = await piercedNodes();
    try {
      const n = all.find((x) => attr(x, "class") === cls);
      if (!n) throw new Error(`no ${cls} element`);
      // Styles set through the element's style object are told as invalidated inline styles.
      const styles = [];
      const reads = [];
      cdp.on("DOM.inlineStyleInvalidated", (e) => {
        if (!e.nodeIds.includes(n.nodeId)) return;
        reads.push(cdp.send("DOM.getAttributes", { nodeId: n.nodeId }).then(({ attributes }) => {
          const i = attributes.indexOf("style");
          if (i >= 0) styles.push(attributes[i + 1]);
        }, () => {}));
      });
      cdp.on("DOM.attributeModified", (e) => {
        if (e.nodeId === n.nodeId && e.name === "style") styles.push(e.value);
      });
      await new Promise((r) => setTimeout(r, ms));
      await Promise.all(reads);
      return { styles };
    } finally {
      await cdp.detach();
    }
  },
  // Another tab, which the commands that follow act on; "use" goes back to a tab by its number.
  async newPage() {
    page = await context.newPage();
    return { index: context.pages().indexOf(page) };
  },
  async use({ index }) {
    page = context.pages()[index];
    await page.bringToFront();
    return {};
  },
  // A user's click on the extension's button (a trusted click at its place on the screen).
  async press({ cls }) {
    const c = await control(cls);
    if (!c?.box) throw new Error(`the ${cls} button isn't shown`);
    await page.mouse.click(c.box.x, c.box.y);
    return { text: c.text };
  },
  async click({ selector }) {
    await page.click(selector);
    return {};
  },
  async evaluate({ script }) {
    return { value: await page.evaluate(script) };
  },
  async cookie({ url, name, value }) {
    await context.addCookies([{ url, name, value }]);
    return {};
  },
  async worker({ script }) {
    return { value: await worker.evaluate(script) };
  },
  // The browser stops the background script, as it does with an idle one, and a new tab with this
  // address wakes it; answers once the new one has run a script in the page this began on.
  async restartWorker({ url }) {
    const cdp = await context.newCDPSession(page);
    try {
      const seen = new Set();
      let stopped = false;
      let wasStopped, ran;
      const down = new Promise((r) => (wasStopped = r));
      const looked = new Promise((r) => (ran = r));
      cdp.on("ServiceWorker.workerVersionUpdated", (e) => {
        if (e.versions.some((v) => v.runningStatus === "stopped")) wasStopped();
      });
      cdp.on("Debugger.scriptParsed", (e) => {
        if (e.executionContextAuxData?.type !== "isolated") return;
        if (!stopped) seen.add(e.scriptId);
        else if (!seen.has(e.scriptId)) ran();
      });
      await cdp.send("Debugger.enable");
      await cdp.send("ServiceWorker.enable");
      await cdp.send("ServiceWorker.stopAllWorkers");
      await down;
      stopped = true;
      const other = await context.newPage();
      await other.goto(url, { waitUntil: "load" });
      await looked;
      await page.bringToFront();
      return { restarted: true };
    } finally {
      await cdp.detach();
    }
  },
  async tabs() {
    return { urls: context.pages().map((p) => p.url()) };
  },
};

const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
out({ ok: true, ready: true, extension: new URL(worker.url()).host });
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const m = JSON.parse(line);
  if (m.cmd === "quit") break;
  try {
    out({ ok: true, ...(await handlers[m.cmd](m)) });
  } catch (err) {
    out({ ok: false, error: String(err?.message ?? err) });
  }
}
await context.close();
