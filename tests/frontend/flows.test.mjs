// The window's page in headless Chromium on the scripted mock: start, keyboard, themes, storage,
// the save window, the download and queue views, the add box and the dialogs.
//
//   node --test flows.test.mjs   (ZORV_TEST_DIST: the built dist-test folder; ZORV_NPM: the
//   frontend's folder with playwright-core; ZORV_CHROMIUM: the browser)

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { calls, newContext, ok, open, ready, state } from "./mockpage.mjs";
import { focusIn } from "./started.mjs";

describe("start", () => {
  it("shows Starting… while the first loads fail, then loads without a toast", async () => {
    const still = { error: "zorv is still starting" };
    // Six refusals keep "Starting…" up for about three seconds, time enough on a busy machine.
    const { page, ctx, errors } = await open({ answers: { "SettingsService.Get": [still, still, still, still, still, still, ok({})] } });
    await page.getByText("Starting…").waitFor();
    await ready(page);
    await page.getByText("Starting…").waitFor({ state: "detached" });
    assert.equal((await calls(page, "DownloadsService.List")).length, 7);
    assert.equal(await page.getByRole("status").filter({ hasText: /\S/ }).count(), 0);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  it("opens the browser setup dialog when the extension never connected, and follows the contact", async () => {
    const { page, ctx } = await open({ answers: { "SetupService.Status": ok({ connected: false, connectedBefore: false }) } });
    const dialog = page.getByRole("dialog", { name: "Connect your browser" });
    await dialog.getByText("Waiting for the extension…").waitFor();
    await page.evaluate(() => window.zorvMock.emit("browser:connected", true));
    await dialog.getByText("Connected: the extension is talking to Zorv.").waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await ctx.close();
  });

  it("still starts when local storage throws", async () => {
    const init = () => {
      Storage.prototype.getItem = () => { throw new Error("denied"); };
      Storage.prototype.setItem = () => { throw new Error("denied"); };
    };
    const { page, ctx, errors } = await open({ init });
    await ready(page);
    await page.getByRole("button", { name: "Collapse the sidebar" }).click();
    await page.getByRole("button", { name: "Expand the sidebar" }).waitFor();
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe("keyboard", () => {
  it("takes only typing shortcuts held with Ctrl, Alt or Super in the search field", async () => {
    const { page, ctx } = await open();
    await ready(page);
    await page.keyboard.press("ArrowDown");
    assert.equal(await state(page, () => window.zorvState.selected.value), "d1");
    await page.getByRole("searchbox", { name: "Search" }).focus();
    await page.keyboard.press("Control+D");
    await page.keyboard.press("Control+D");
    assert.equal(await state(page, () => window.zorvState.confirmRemove.value), "");
    await page.keyboard.press("Control+K");
    const box = page.getByRole("dialog", { name: "Add a link" });
    await focusIn(page, "Add a link");
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });
    // Outside the field the remove shortcut asks for a second press, then removes.
    await page.locator("main").click();
    await page.keyboard.press("Control+D");
    await page.getByRole("status").getByText("Press again to cancel and remove it").waitFor();
    await page.keyboard.press("Control+D");
    await page.waitForFunction(() => window.zorvMock.calls("DownloadsService.Remove").length === 1);
    assert.deepEqual((await calls(page, "DownloadsService.Remove"))[0].args, ["d1", false]);
    await ctx.close();
  });

  it("takes Enter on a link in the search field as adding it, or following it in Subscriptions", async () => {
    const { page, ctx } = await open({ answers: { "SubscriptionsService.Find": ok(null) } });
    await ready(page);
    const search = page.getByRole("searchbox", { name: "Search" });
    await search.fill("https://example.com/v/1");
    await search.press("Enter");
    const box = page.getByRole("dialog", { name: "Add a link" });
    assert.equal(await box.getByRole("textbox").inputValue(), "https://example.com/v/1");
    await focusIn(page, "Add a link");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+2");
    // The view changes on the page's next render, after the key press has returned.
    await page.waitForFunction(() => document.querySelector("input[type=search]").placeholder === "Paste a playlist link, or search");
    await search.press("Enter");
    await page.waitForFunction(() => window.zorvMock.calls("SubscriptionsService.Find").length === 1);
    assert.deepEqual((await calls(page, "SubscriptionsService.Find"))[0].args, ["https://example.com/v/1"]);
    await page.waitForFunction(() => document.querySelector("input[type=search]").value === "");
    await ctx.close();
  });

  it("lets Space and Enter act on a focused control before any shortcut", async () => {
    const { page, ctx } = await open({ answers: { "DownloadsService.Pause": ok(null) } });
    await ready(page);
    await page.keyboard.press("ArrowDown");
    await page.getByRole("button", { name: "Collapse the sidebar" }).focus();
    await page.keyboard.press("Space");
    await page.getByRole("button", { name: "Expand the sidebar" }).waitFor();
    assert.equal((await calls(page, "DownloadsService.Pause")).length, 0);
    await ctx.close();
  });

  it("undoes one thing per Escape: the remove, the details, the search, the selection", async () => {
    const { page, ctx } = await open();
    await ready(page);
    await page.getByRole("searchbox", { name: "Search" }).fill("one");
    await page.locator("main").click();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Control+D");
    const look = () => state(page, () => {
      const s = window.zorvState;
      return [s.confirmRemove.value, s.dialog.value?.kind ?? "", s.search.value, s.selected.value];
    });
    assert.deepEqual(await look(), ["d1", "details", "one", "d1"]);
    const steps = [["", "details", "one", "d1"], ["", "", "one", "d1"], ["", "", "", "d1"], ["", "", "", ""]];
    for (const want of steps) {
      await page.keyboard.press("Escape");
      assert.deepEqual(await look(), want);
    }
    await ctx.close();
  });

  it("marks the root while the keyboard is used, until the next pointer press", async () => {
    const { page, ctx } = await open();
    await ready(page);
    const marked = () => page.evaluate(() => document.documentElement.hasAttribute("data-keyboard"));
    assert.equal(await marked(), false);
    await page.keyboard.press("Tab");
    assert.equal(await marked(), true);
    await page.mouse.click(500, 300);
    assert.equal(await marked(), false);
    await ctx.close();
  });
});

describe("look and storage", () => {
  const ground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

  it("keeps the light colours for the light theme under a dark system", async () => {
    const { page, ctx } = await open({ colorScheme: "dark", answers: { "SettingsService.Get": ok({ theme: "light" }) } });
    await ready(page);
    assert.equal(await ground(page), "rgb(232, 231, 227)");
    await page.evaluate(() => window.zorvMock.emit("settings:changed", {}));
    assert.equal(await ground(page), "rgb(13, 13, 16)");
    await page.evaluate(() => window.zorvMock.emit("settings:changed", { theme: "dark", access: { reduceMotion: true } }));
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-motion")), "reduce");
    await ctx.close();
  });

  it("keeps a collapsed sidebar over a reload", async () => {
    const { page, ctx } = await open();
    await ready(page);
    await page.getByRole("button", { name: "Collapse the sidebar" }).click();
    await page.reload();
    await ready(page);
    await page.getByRole("button", { name: "Expand the sidebar" }).waitFor();
    await ctx.close();
  });

  it("moves through the sidebar with arrow keys as one tab stop", async () => {
    const { page, ctx } = await open();
    await ready(page);
    const nav = page.getByRole("navigation", { name: "Sections" });
    await nav.getByRole("button", { name: /^Downloads/ }).focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Queues" }).waitFor();
    assert.equal(await state(page, () => window.zorvState.filter.value), "queue:main");
    await page.keyboard.press("End");
    await page.keyboard.press("Home");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Downloads, 1 on the go");
    await ctx.close();
  });
});

describe("save window", () => {
  const pending = { id: "s1", name: "Clip.webm", kind: "stream", label: "1080p", status: "pending", queue: "main", directory: "/home/u/Downloads" };
  const answers = (more = {}) => ({
    "DownloadsService.Get": ok(pending),
    "SettingsService.Get": ok({ downloadDir: "/home/u/Downloads" }),
    "SettingsService.Places": ok(["/home/u/Downloads", "/home/u/Videos"]),
    "DownloadsService.Clash": ok(null),
    "DownloadsService.Confirm": ok(null),
    "DownloadsService.Move": ok(null),
    "SystemService.Zoom": ok(1.12),
    "QueuesService.StartNow": ok(null),
    ...more,
  });
  const closed = (page) => page.waitForFunction(() => window.zorvMock.windowCalls.includes("close"));
  const windowCalls = (page) => page.evaluate(() => window.zorvMock.windowCalls);

  it("shows a stream's name without its media extension and sends the name only when changed", async () => {
    const { page, ctx } = await open({ path: "?save=s1", answers: answers() });
    const name = page.getByRole("textbox", { name: "Name" });
    await name.waitFor();
    assert.equal(await name.inputValue(), "Clip");
    assert.equal(await page.getByLabel("Extension").textContent(), ".mp4");
    await page.getByRole("button", { name: "Download", exact: true }).click();
    await closed(page);
    const [confirm] = await calls(page, "DownloadsService.Confirm");
    assert.deepEqual(confirm.args, ["s1", { directory: "/home/u/Downloads", filename: "", start: true, remember: false, replace: false, queue: "main" }]);
    // Renamed, then Enter in the folder field saves under the new name.
    const second = await open({ path: "?save=s1", answers: answers() }, ctx);
    const field = second.page.getByRole("textbox", { name: "Name" });
    await field.fill("Other");
    await second.page.getByRole("textbox", { name: "Folder" }).press("Enter");
    await closed(second.page);
    assert.equal((await calls(second.page, "DownloadsService.Confirm"))[0].args[1].filename, "Other.mp4");
    await ctx.close();
  });

  it("selects the name up to its extension: a stream's whole name, a file's name before its extension", async () => {
    const ctx = await newContext({ viewport: { width: 560, height: 400 } });
    for (const [d, want] of [
      [{ ...pending, name: "Mr. Robot S01E01.webm" }, "Mr. Robot S01E01"],
      [{ ...pending, kind: "http", name: "Mr. Robot.tar.gz" }, "Mr. Robot.tar"],
      [{ ...pending, kind: "http", name: "Mr. Robot" }, "Mr. Robot"],
    ]) {
      const { page } = await open({ path: "?save=s1", answers: answers({ "DownloadsService.Get": ok(d) }) }, ctx);
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Name");
      const selected = await page.evaluate(() => {
        const f = document.activeElement;
        return f.value.slice(f.selectionStart, f.selectionEnd);
      });
      assert.equal(selected, want, d.name);
    }
    await ctx.close();
  });

  it("marks a clash, asks on saving, and never offers Replace for a name another download holds", async () => {
    const there = { existing: "Clip.mp4", inUse: false, keepBoth: "Clip (2).mp4" };
    const { page, ctx } = await open({ path: "?save=s1", answers: answers({ "DownloadsService.Clash": ok(there) }) });
    await page.getByText("“Clip.mp4” is already in this folder; you'll be asked before it's replaced").waitFor();
    await page.getByRole("button", { name: "Later" }).click();
    const question = page.getByRole("alertdialog", { name: "Replace “Clip.mp4”?" });
    await question.getByText("Keep both saves this one as Clip (2).mp4").waitFor();
    // One accent button: the question's answer, not the form's Later or Download beside it.
    assert.deepEqual(await page.locator("button.primary").allTextContents(), ["Replace"]);
    await question.getByRole("button", { name: "Keep both" }).click();
    await closed(page);
    const [confirm] = await calls(page, "DownloadsService.Confirm");
    assert.deepEqual([confirm.args[1].filename, confirm.args[1].start, confirm.args[1].replace], ["Clip (2).mp4", false, false]);

    const taken = { existing: "Clip.mp4", inUse: true, keepBoth: "Clip (2).mp4" };
    const other = await open({ path: "?save=s1", answers: answers({ "DownloadsService.Clash": ok(taken) }) }, ctx);
    await other.page.getByText("Another download in Zorv is saving to this name").waitFor();
    await other.page.getByRole("button", { name: "Download", exact: true }).click();
    const q2 = other.page.getByRole("alertdialog", { name: "“Clip.mp4” is taken" });
    await q2.waitFor();
    assert.equal(await q2.getByRole("button", { name: "Replace" }).count(), 0);
    assert.deepEqual(await other.page.locator("button.primary").allTextContents(), ["Keep both"]);
    await ctx.close();
  });

  it("keeps the window open with the failure under the form; Cancel removes without deleting, Escape only closes", async () => {
    const { page, ctx } = await open({ path: "?save=s1", answers: answers({ "DownloadsService.Confirm": { error: "the folder can't be made" } }) });
    await page.getByRole("button", { name: "Download", exact: true }).click();
    await page.getByRole("alert").getByText("the folder can't be made").waitFor();
    assert.equal((await windowCalls(page)).includes("close"), false);
    await page.getByRole("button", { name: "Cancel" }).click();
    await closed(page);
    assert.deepEqual((await calls(page, "DownloadsService.Remove"))[0].args, ["s1", false]);

    const other = await open({ path: "?save=s1", answers: answers() }, ctx);
    await other.page.getByRole("textbox", { name: "Name" }).waitFor();
    await other.page.keyboard.press("Escape");
    await closed(other.page);
    assert.equal((await calls(other.page, "DownloadsService.Remove")).length, 0);
    await ctx.close();
  });

  it("offers Download now for a stopped queue, which starts the download at once", async () => {
    const queues = [{ id: "main", name: "Main", running: true }, { id: "night", name: "Night", running: false, schedule: { on: true, start: "2:00" } }];
    const { page, ctx } = await open({ path: "?save=s1", answers: answers({ "QueuesService.List": ok(queues) }) });
    await page.getByRole("combobox", { name: "Queue" }).selectOption("night");
    await page.getByText("Night starts at 2:00; this one waits for it.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Later" }).count(), 0);
    await page.getByRole("button", { name: "Add to Night" }).waitFor();
    await page.getByRole("button", { name: "Download now" }).click();
    await closed(page);
    assert.equal((await calls(page, "DownloadsService.Confirm"))[0].args[1].queue, "night");
    assert.deepEqual((await calls(page, "QueuesService.StartNow"))[0].args, ["s1"]);
    await ctx.close();
  });

  it("moves with the file name always sent, and keeps its height at the content times the zoom plus the frame", async () => {
    const done = { ...pending, status: "done", name: "Clip.mkv", directory: "/home/u/Videos" };
    const size = { width: 560, height: 400, pageWidth: 560, pageHeight: 370 };
    const { page, ctx } = await open({ path: "?save=s1&move=1", size, answers: answers({ "DownloadsService.Get": ok(done) }) });
    await page.getByRole("heading", { name: "Rename or move" }).waitFor();
    assert.equal(await page.getByLabel("Extension").textContent(), ".mkv");
    const want = await page.evaluate(() => Math.ceil(document.querySelector(".savewin").getBoundingClientRect().height * 1.12 + 30));
    await page.waitForFunction((w) => window.zorvMock.windowCalls.includes(`setSize 560x${w}`), want);
    await page.getByRole("button", { name: "Save" }).click();
    await closed(page);
    assert.deepEqual((await calls(page, "DownloadsService.Move"))[0].args, ["s1", { directory: "/home/u/Videos", filename: "Clip.mkv", replace: false }]);
    await ctx.close();
  });
});

describe("add box", () => {
  const hold = { hold: true };
  const link = "https://127.0.0.1/watch?v=1";

  it("adds a link Enter was pressed on during its look once the look answers, with the first quality of at most 1080 lines", async () => {
    const stream = { kind: "stream", title: "Talk", site: "tube", qualities: [{ label: "2160p" }, { label: "1080p60" }, { label: "720p" }] };
    const added = { download: { id: "n1", name: "Talk.mp4", status: "queued" }, duplicate: false };
    const { page, ctx } = await open({ answers: { "DownloadsService.Look": hold, "DownloadsService.AddLooked": ok(added), "SystemService.ClipboardText": ok("") } });
    await ready(page);
    await page.keyboard.press("Control+K");
    const box = page.getByRole("dialog", { name: "Add a link" });
    await box.getByRole("textbox").fill(link);
    await page.waitForFunction(() => window.zorvMock.calls("DownloadsService.Look").length === 1);
    await box.getByRole("textbox").press("Enter");
    assert.equal((await calls(page, "DownloadsService.AddLooked")).length, 0);
    await page.evaluate((v) => window.zorvMock.release("DownloadsService.Look", { value: v }), stream);
    await page.waitForFunction(() => window.zorvMock.calls("DownloadsService.AddLooked").length === 1);
    const [call] = await calls(page, "DownloadsService.AddLooked");
    assert.deepEqual(call.args, [link, { quality: 1, directory: "", queue: "", paused: false }]);
    await box.waitFor({ state: "detached" });
    await page.getByRole("status").getByText("Downloading Talk.mp4").waitFor();
    assert.equal((await calls(page, "DownloadsService.Add")).length, 0);
    await ctx.close();
  });

  it("adds nothing when the folder question of Shift+Enter is cancelled, and offers Download anyway for a web page", async () => {
    const { page, ctx } = await open({ answers: {
      "DownloadsService.Look": ok({ kind: "page", site: "127.0.0.1" }), "SettingsService.ChooseFolder": ok(""),
      "DownloadsService.Add": ok({ download: { id: "p1", name: "page", status: "pending" } }), "SystemService.ClipboardText": ok(""),
    } });
    await ready(page);
    await page.keyboard.press("Control+K");
    const box = page.getByRole("dialog", { name: "Add a link" });
    await box.getByRole("textbox").fill(link);
    await box.getByText("This link is a web page, with no file or video on it Zorv knows how to download.").waitFor();
    await box.getByRole("textbox").press("Shift+Enter");
    await page.waitForFunction(() => window.zorvMock.calls("SettingsService.ChooseFolder").length === 1 && window.zorvState.busy.value.size === 0);
    assert.equal((await calls(page, "DownloadsService.Add")).length + (await calls(page, "DownloadsService.AddLooked")).length, 0);
    await box.getByRole("button", { name: "Download anyway" }).click();
    await page.waitForFunction(() => window.zorvMock.calls("DownloadsService.Add").length === 1);
    assert.deepEqual((await calls(page, "DownloadsService.Add"))[0].args, [link]);
    await box.waitFor({ state: "detached" });
    await ctx.close();
  });

  it("takes two copied links as several for the link sheet, and searches with one address among words", async () => {
    const copied = "see https://127.0.0.1/a.zip\nand https://127.0.0.1/b.zip";
    const { page, ctx } = await open({ answers: { "SystemService.ClipboardText": ok(copied), "DownloadsService.AddLinks": ok(null) } });
    await ready(page);
    await page.keyboard.press("Control+K");
    const box = page.getByRole("dialog", { name: "Add a link" });
    await box.getByText("2 links: choose which of them to download.").waitFor();
    const field = box.getByRole("textbox");
    assert.equal(await field.inputValue(), "https://127.0.0.1/a.zip https://127.0.0.1/b.zip");
    await field.fill("https://127.0.0.1/one.mp4 one");
    const results = box.getByRole("listbox", { name: "Results" });
    await results.getByRole("option", { name: "Pause all" }).waitFor({ state: "detached" });
    await field.fill("one");
    await results.getByRole("option", { name: "one.mp4" }).waitFor();
    await field.fill("all");
    assert.deepEqual(await results.getByRole("option").allTextContents(), ["Pause all", "Resume all"]);
    // The whole text goes to the link sheet, words and all.
    await field.fill("see https://127.0.0.1/a.zip and https://127.0.0.1/b.zip");
    await field.press("Enter");
    await page.waitForFunction(() => window.zorvMock.calls("DownloadsService.AddLinks").length === 1);
    assert.deepEqual((await calls(page, "DownloadsService.AddLinks"))[0].args, ["see https://127.0.0.1/a.zip and https://127.0.0.1/b.zip"]);
    await ctx.close();
  });
});

describe("download and queue views", () => {
  const queues = [{ id: "main", name: "Main", running: true }, { id: "a", name: "Evening" }, { id: "b", name: "Night" }];
  const list = [
    { id: "m1", name: "m1.zip", status: "queued", queue: "main", position: 1 },
    { id: "n1", name: "n1.zip", status: "queued", queue: "b", position: 1 },
    { id: "n2", name: "n2.zip", status: "queued", queue: "b", position: 2 },
  ];
  const row = (page, id) => page.locator(`[role=listitem][data-download="${id}"]`);

  it("moves dragged rows into a queue, then orders it around the drop point; other data moves nothing", async () => {
    const { page, ctx } = await open({ answers: { "DownloadsService.List": ok(list), "QueuesService.List": ok(queues), "QueuesService.Move": ok(null), "QueuesService.Reorder": ok(null) } });
    await ready(page);
    await page.getByRole("heading", { name: /^Night/ }).waitFor();
    await row(page, "m1").dragTo(row(page, "n2"), { targetPosition: { x: 20, y: 5 } });
    await page.waitForFunction(() => window.zorvMock.calls("QueuesService.Reorder").length === 1);
    assert.deepEqual((await calls(page, "QueuesService.Move"))[0].args, [["m1"], "b"]);
    assert.deepEqual((await calls(page, "QueuesService.Reorder"))[0].args, ["b", ["n1", "m1", "n2"]]);
    const count = await page.evaluate(() => {
      const target = document.querySelector('[data-download="n1"]').parentElement;
      for (const data of ["not json", '{"id":"m1"}']) {
        const dt = new DataTransfer();
        dt.setData("application/x-zorv-downloads", data);
        target.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
        target.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      }
      return window.zorvMock.log.filter((c) => c.service === "QueuesService" && (c.method === "Move" || c.method === "Reorder")).length;
    });
    assert.equal(count, 2);
    // Two dragged at once from elsewhere: the toast counts them.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("application/x-zorv-downloads", JSON.stringify(["m1", "n9"]));
      const target = document.querySelector('[data-download="n1"]').parentElement;
      target.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.getByRole("status").getByText("Moved 2 downloads to Night").waitFor();
    await ctx.close();
  });

  it("groups History by day, and clears it all on the second press", async () => {
    const day = 24 * 3600 * 1000;
    const finished = [
      { id: "h1", name: "today.zip", status: "done", finished: Date.now() },
      { id: "h2", name: "old.zip", status: "done", finished: Date.now() - 3 * day },
    ];
    const { page, ctx } = await open({ answers: { "DownloadsService.List": ok(finished), "DownloadsService.ClearDone": ok(null) } });
    await ready(page);
    await page.keyboard.press("Control+3");
    await page.getByRole("heading", { name: /^Today/ }).waitFor();
    assert.equal(await page.getByRole("list", { name: "History: 2" }).count(), 1);
    await page.getByRole("button", { name: "Clear all" }).click();
    await page.getByRole("status").getByText("Press again to clear them").waitFor();
    assert.equal((await calls(page, "DownloadsService.ClearDone")).length, 0);
    await page.getByRole("button", { name: "Press again" }).click();
    await page.waitForFunction(() => window.zorvMock.calls("DownloadsService.ClearDone").length === 1);
    await ctx.close();
  });

  it("puts the queue order back when Arrange fails", async () => {
    const { page, ctx } = await open({ answers: { "QueuesService.List": ok(queues), "QueuesService.Arrange": { error: "couldn't save the settings" } } });
    await ready(page);
    await page.keyboard.press("Control+6");
    const pane = page.getByRole("navigation", { name: "Queues" });
    await pane.getByRole("button", { name: /^Night/ }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Move up" }).click();
    await page.getByRole("status").getByText("couldn't save the settings").waitFor();
    assert.deepEqual((await calls(page, "QueuesService.Arrange"))[0].args, [["main", "b", "a"]]);
    assert.deepEqual(await state(page, () => window.zorvState.queues.value.map((q) => q.id)), ["main", "a", "b"]);
    await ctx.close();
  });

  it("works by keyboard alone: add, select, pause with Space, details with Right, Escape, focus on the row", async () => {
    const file = { kind: "file", title: "big.iso", site: "127.0.0.1", size: 1 << 30, qualities: [] };
    const fresh = { id: "k1", name: "big.iso", status: "downloading", queue: "main", size: 1 << 30, done: 1 << 20, speed: 1 << 20 };
    const { page, ctx } = await open({ answers: {
      "DownloadsService.List": ok([]), "SystemService.ClipboardText": ok(""), "DownloadsService.Look": ok(file),
      "DownloadsService.AddLooked": ok({ download: fresh }), "DownloadsService.Pause": ok(null), "DownloadsService.Activity": ok([{ at: 0, text: "Started" }]),
    } });
    await ready(page);
    await page.keyboard.press("Control+K");
    await focusIn(page, "Add a link");
    await page.keyboard.type("https://127.0.0.1/big.iso");
    await page.getByRole("button", { name: "Add paused" }).waitFor();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.zorvMock.calls("DownloadsService.AddLooked").length === 1);
    await page.evaluate((d) => window.zorvMock.emit("downloads:changed", d), fresh);
    await page.getByRole("dialog", { name: "Add a link" }).waitFor({ state: "detached" });
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Space");
    await page.waitForFunction(() => window.zorvMock.calls("DownloadsService.Pause").length === 1);
    await page.keyboard.press("ArrowRight");
    const details = page.getByRole("complementary", { name: "Details of big.iso" });
    await details.getByText("Started").waitFor();
    await page.keyboard.press("Escape");
    await details.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-download") === "k1");
    await ctx.close();
  });
});

describe("long lists", () => {
  it("draws only the rows near the scrolled place, tells the full count, keeps the selection in view and drops animations", async () => {
    const many = Array.from({ length: 300 }, (_, i) => ({ id: `r${i}`, name: `file-${i}.zip`, status: "queued", queue: "main", position: i }));
    const { page, ctx } = await open({ answers: { "DownloadsService.List": ok(many) } });
    await ready(page);
    const list = page.getByRole("list", { name: "Downloads: 300" });
    await list.waitFor();
    assert.equal(await list.evaluate((el) => el.classList.contains("still")), true);
    const drawn = await page.locator("[role=listitem]").count();
    assert.ok(drawn > 0 && drawn < 100, `${drawn} rows drawn`);
    assert.equal(await page.locator("[role=listitem]").first().getAttribute("aria-setsize"), "300");
    await page.locator("main").click({ position: { x: 5, y: 5 } });
    for (let i = 0; i < 60; i++) await page.keyboard.press("ArrowDown");
    assert.equal(await state(page, () => window.zorvState.selected.value), "r59");
    const inView = await page.evaluate(() => {
      const row = document.querySelector('[data-download="r59"]');
      const box = document.querySelector(".scroller").getBoundingClientRect();
      const r = row?.getBoundingClientRect();
      return !!r && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
    });
    assert.equal(inView, true);
    assert.equal(await page.locator('[role=listitem][data-download="r59"]').getAttribute("aria-posinset"), "60");
    await ctx.close();
  });

  it("rewrites a row as its download progresses, and places it anew when it starts", async () => {
    const many = Array.from({ length: 300 }, (_, i) => ({ id: `r${i}`, name: `file-${i}.zip`, status: "queued", queue: "main", position: i }));
    const { page, ctx } = await open({ answers: { "DownloadsService.List": ok(many) } });
    await ready(page);
    await page.getByRole("list", { name: "Downloads: 300" }).waitFor();
    const emit = (more) => page.evaluate((d) => window.zorvMock.emit("downloads:changed", d), { ...many[5], size: 1000, ...more });
    await emit({ status: "downloading", done: 500, speed: 100 });
    const hero = page.locator('[role=listitem].hero[data-download="r5"]');
    await hero.locator(".status").getByText(/^50%/).waitFor();
    assert.equal(await hero.getAttribute("aria-posinset"), "1");
    for (const [done, speed, shown] of [[750, 300, /^75%/], [900, 0, /^90%/]]) {
      await emit({ status: "downloading", done, speed });
      await hero.locator(".status").getByText(shown).waitFor();
      assert.equal(await page.getByLabel("Total speed").textContent(), speed ? "300 B/s" : "");
    }
    await emit({ status: "queued", done: 900, speed: 0 });
    await hero.waitFor({ state: "detached" });
    assert.equal(await page.locator('[role=listitem][data-download="r5"]').getAttribute("aria-posinset"), "6");
    await ctx.close();
  });
});

describe("sheets and dialogs", () => {
  it("shows a list being read by its address, then its error, without asking for it; keeps a sheet up to show a note", async () => {
    const view = { id: "p1", title: "Mix", site: "tube", entries: [{ url: "https://127.0.0.1/1", title: "One" }, { url: "https://127.0.0.1/2", title: "Gone", unavailable: true }], folder: "/home/u/Music", qualities: [{ id: "best", label: "Best" }], quality: "best" };
    const { page, ctx } = await open({ answers: {
      "PlaylistsService.Get": ok(view), "PlaylistsService.Have": ok(["", ""]), "SettingsService.Places": ok([]),
      "PlaylistsService.Download": ok({ added: 1, note: "Night is full: they went to Main" }), "SystemService.CloseSheet": ok(null),
    } });
    await ready(page);
    await page.evaluate(() => window.zorvMock.emit("sheet:changed", { kind: "playlist", id: "reading-1", reading: "https://127.0.0.1/list" }));
    const reading = page.getByRole("dialog", { name: "Reading the list" });
    await reading.getByText("https://127.0.0.1/list").waitFor();
    await page.evaluate(() => window.zorvMock.emit("sheet:changed", { kind: "playlist", id: "reading-1", reading: "https://127.0.0.1/list", error: "that page has no list" }));
    await reading.getByRole("alert").getByText("that page has no list").waitFor();
    assert.equal((await calls(page, "PlaylistsService.Get")).length, 0);

    await page.evaluate(() => window.zorvMock.emit("sheet:changed", { kind: "playlist", id: "p1" }));
    const sheet = page.getByRole("dialog", { name: "Playlist" });
    await sheet.getByText("Private or removed").waitFor();
    await sheet.getByRole("button", { name: "Download 1" }).click();
    // The program closes the sheet as the downloads go out; the note keeps it up.
    await page.evaluate(() => window.zorvMock.emit("sheet:changed", { kind: "", id: "" }));
    await page.getByRole("dialog").getByText("Night is full: they went to Main").waitFor();
    assert.deepEqual((await calls(page, "PlaylistsService.Download"))[0].args[1].entries, [0]);
    await ctx.close();
  });

  it("sends the playlist sheet's lyrics and what comes after the listed page, and the link sheet's kept folders", async () => {
    const entries = ["One", "Two", "Three"].map((title, i) => ({ url: `https://127.0.0.1/${i}`, title }));
    const qualities = [{ id: "best", label: "Best" }, { id: "mp3", label: "Audio MP3", audioOnly: true }];
    const links = [{ url: "https://127.0.0.1/a/x.zip", name: "x.zip", group: "archives", dir: "a" }];
    const { page, ctx } = await open({ answers: {
      "PlaylistsService.Get": ok({ id: "p2", title: "Mix", entries, current: 0, qualities, quality: "mp3", folder: "/home/u/Music" }),
      "PlaylistsService.Have": ok(["", "", ""]), "SettingsService.Places": ok([]), "PlaylistsService.Download": ok({ added: 2 }),
      "LinksService.Get": ok({ title: "Page", links, folder: "/home/u/Downloads" }), "LinksService.Have": ok([false]),
      "LinksService.Download": ok(null),
    } });
    await ready(page);
    await page.evaluate(() => window.zorvMock.emit("sheet:changed", { kind: "playlist", id: "p2" }));
    const sheet = page.getByRole("dialog", { name: "Playlist" });
    await sheet.getByRole("button", { name: "Download only what comes after" }).click();
    await sheet.getByRole("combobox", { name: "Lyrics" }).selectOption("lrc");
    assert.equal(await sheet.getByRole("combobox", { name: "Subtitles" }).count(), 0);
    await sheet.getByRole("button", { name: "Download 2" }).click();
    await page.waitForFunction(() => window.zorvMock.calls("PlaylistsService.Download").length === 1);
    const pick = (await calls(page, "PlaylistsService.Download"))[0].args[1];
    assert.deepEqual([pick.entries, pick.lyrics, pick.captions], [[1, 2], "lrc", ""]);

    await page.evaluate(() => window.zorvMock.emit("sheet:changed", { kind: "links", id: "l1" }));
    const linkSheet = page.getByRole("dialog", { name: "Links" });
    await linkSheet.getByRole("checkbox", { name: "x.zip" }).check();
    await linkSheet.getByRole("checkbox", { name: "Keep the page's folders" }).check();
    await linkSheet.getByRole("button", { name: "Download 1" }).click();
    await page.waitForFunction(() => window.zorvMock.calls("LinksService.Download").length === 1);
    assert.equal((await calls(page, "LinksService.Download"))[0].args[1].keepFolders, true);
    await ctx.close();
  });

  it("takes a pasted link in the refresh dialog, and checks a pasted checksum", async () => {
    const expired = { id: "e1", name: "big.iso", status: "error", expired: true, refreshable: true };
    const done = { id: "c1", name: "disk.iso", status: "done", path: "/tmp/disk.iso", finished: Date.now() };
    const { page, ctx } = await open({ answers: { "DownloadsService.List": ok([expired, done]), "DownloadsService.Relink": ok(null), "DownloadsService.Check": ok(null) } });
    await ready(page);
    await page.locator('[data-download="e1"]').getByRole("button", { name: "Refresh link…" }).click();
    const refresh = page.getByRole("dialog", { name: "Refresh link" });
    await refresh.getByRole("textbox", { name: "New link" }).fill("https://127.0.0.1/fresh.iso");
    await refresh.getByRole("textbox", { name: "New link" }).press("Enter");
    await page.getByRole("status").getByText("big.iso carries on with the new link").waitFor();
    assert.deepEqual((await calls(page, "DownloadsService.Relink"))[0].args, ["e1", "https://127.0.0.1/fresh.iso"]);

    await page.locator('[data-download="c1"]').click({ button: "right" });
    await page.getByRole("menuitem", { name: "Check checksum…" }).click();
    const check = page.getByRole("dialog", { name: "Check checksum" });
    const field = check.getByRole("textbox", { name: "Checksum" });
    await field.fill("sha256:1234");
    assert.equal(await check.getByRole("button", { name: "Check", exact: true }).isDisabled(), true);
    const sum = "ab".repeat(32);
    await field.fill(`  ${sum}  disk.iso `);
    await check.getByRole("button", { name: "Check", exact: true }).click();
    await page.waitForFunction(() => window.zorvMock.calls("DownloadsService.Check").length === 1);
    assert.deepEqual((await calls(page, "DownloadsService.Check"))[0].args, ["c1", `${sum}  disk.iso`]);
    await ctx.close();
  });
});

describe("how rows, menus and dialogs look", () => {
  const mib = 1 << 20;
  const now = Date.now();
  const rows = [
    { id: "g1", name: "three.bin", status: "downloading", queue: "main", size: 100 * mib, done: 3 * mib },
    { id: "g2", name: "most.bin", status: "downloading", queue: "main", size: 100 * mib, done: 84 * mib },
    { id: "g3", name: "merging.mp4", kind: "stream", status: "downloading", queue: "main", stage: "Merging", stageDone: 1, stageOf: 4 },
    { id: "g4", name: "unknown.bin", status: "downloading", queue: "main", done: mib },
    { id: "g5", name: "waits.zip", status: "queued", queue: "main" },
    { id: "g6", name: "held.zip", status: "paused", queue: "main", size: 10 * mib, done: mib },
    { id: "g7", name: "where.zip", status: "pending" },
    { id: "g8", name: "broke.zip", status: "error", error: "server said 500" },
    { id: "g9", name: "gone.zip", status: "done", gone: true, finished: now },
    { id: "g10", name: "Photos from the lake house.zip", status: "done", path: "/tmp/x.zip", size: 12 * mib, finished: now },
    { id: "g11", name: "bad.iso", status: "done", path: "/tmp/bad.iso", finished: now, check: { algo: "SHA-256", result: "mismatch" } },
  ];
  // The glyph of a row: its ring's filled part out of 100 (none when no arc), whether it turns,
  // else the mark it shows.
  const glyph = (page, id) => page.evaluate((i) => {
    const g = document.querySelector(`[data-download="${i}"] .glyph`);
    const ring = g.querySelector("svg.ring");
    if (!ring) return { mark: g.textContent };
    return {
      filled: ring.querySelector(".arc")?.getAttribute("stroke-dasharray") ?? "none",
      turning: getComputedStyle(ring).animationName === "turn",
    };
  }, id);

  it("shows each download's standing in its glyph: the progress ring, turning rings and the marks", async () => {
    const { page, ctx } = await open({ answers: { "DownloadsService.List": ok(rows) } });
    await ready(page);
    await page.locator('[data-download="g11"]').waitFor();
    const want = {
      g1: { filled: "3 100", turning: false }, g2: { filled: "84 100", turning: false },
      g3: { filled: "25 100", turning: true }, g4: { filled: "25 100", turning: true },
      g5: { filled: "none", turning: false }, g7: { mark: "◷" }, g8: { mark: "!" }, g9: { mark: "⊘" }, g10: { mark: "✓" }, g11: { mark: "!" },
    };
    for (const [id, w] of Object.entries(want)) assert.deepEqual(await glyph(page, id), w, id);
    await page.getByRole("button", { name: "Resume held.zip" }).waitFor();
    // Progress fills the ring as it comes.
    await page.evaluate((d) => window.zorvMock.emit("downloads:changed", d), { ...rows[0], done: 50 * mib });
    await page.waitForFunction(() => document.querySelector('[data-download="g1"] .arc')?.getAttribute("stroke-dasharray") === "50 100");
    await ctx.close();
  });

  it("opens the ⋯ menu at its button, and the menu key's at the row's button", async () => {
    const { page, ctx } = await open({ answers: { "DownloadsService.List": ok(rows.slice(9, 10)) } });
    await ready(page);
    const row = page.locator('[data-download="g10"]');
    const button = row.getByRole("button", { name: "Menu for Photos from the lake house.zip" });
    const near = async () => {
      const menu = await page.getByRole("menu").boundingBox();
      const b = await button.boundingBox();
      // Hanging from the button, its right edge at the button's.
      assert.ok(Math.abs(menu.y - (b.y + b.height)) <= 2 && Math.abs(menu.x + menu.width - (b.x + b.width)) <= 2, JSON.stringify({ menu, b }));
    };
    await row.hover();
    await button.click();
    await page.getByRole("menuitem", { name: "Details" }).waitFor();
    await near();
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    await row.click();
    await page.keyboard.press("Control+M");
    await page.getByRole("menuitem", { name: "Details" }).waitFor();
    await near();
    await ctx.close();
  });

  it("names a finished download's state in the details pane, with no empty band, and keeps the row names readable beside it", async () => {
    const { page, ctx } = await open({ answers: { "DownloadsService.List": ok(rows.slice(9)), "DownloadsService.Activity": ok([]) } });
    await ready(page);
    await page.locator('[data-download="g10"]').click();
    await page.keyboard.press("ArrowRight");
    const pane = page.getByRole("complementary", { name: /^Details of Photos from the lake/ });
    await pane.waitFor();
    const facts = await pane.locator("dl > div").evaluateAll((all) => Object.fromEntries(all.map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent])));
    assert.equal(facts.Status, "Done");
    assert.equal(facts.Size, "12 MB");
    // Under the title come the facts, not the empty graph of a download that no longer runs.
    const gap = await pane.evaluate((p) => p.querySelector("dl").getBoundingClientRect().top - p.querySelector("h2").getBoundingClientRect().bottom);
    assert.ok(gap < 24, String(gap));
    // Beside the pane, a row's name is cut by nothing but its own length.
    const name = page.locator('[data-download="g10"] .name');
    assert.equal(await name.evaluate((n) => n.scrollWidth <= n.clientWidth), true, String(await name.evaluate((n) => n.clientWidth)));
    await ctx.close();
  });

  it("shows ticks in the sheets at their size, and a list's facts without empty parts", async () => {
    const entries = ["One", "Two"].map((title, i) => ({ url: `https://127.0.0.1/${i}`, title }));
    const links = [{ url: "https://127.0.0.1/a/x.zip", name: "x.zip", group: "archives" }];
    const { page, ctx } = await open({ answers: {
      "PlaylistsService.Get": ok({ id: "p3", title: "Talk", site: "", entries, qualities: [{ id: "best", label: "Best" }], quality: "best", folder: "/home/u/Music" }),
      "PlaylistsService.Have": ok(["", ""]), "SettingsService.Places": ok([]),
      "LinksService.Get": ok({ title: "Page", links, folder: "/home/u/Downloads" }), "LinksService.Have": ok([false]),
    } });
    await ready(page);
    await page.evaluate(() => window.zorvMock.emit("sheet:changed", { kind: "playlist", id: "p3" }));
    const sheet = page.getByRole("dialog", { name: "Playlist" });
    await sheet.getByText("Talk · 2 entries", { exact: true }).waitFor();
    // A tick box: square, at least 12 pixels, in the accent colour; not shaped as a text field.
    const box = (tick) => tick.evaluate((e) => {
      const r = e.getBoundingClientRect();
      return { width: r.width, height: r.height, accent: getComputedStyle(e).accentColor };
    });
    for (const tick of [sheet.getByRole("checkbox", { name: "One" }), null]) {
      if (!tick) await page.evaluate(() => window.zorvMock.emit("sheet:changed", { kind: "links", id: "l2" }));
      const b = await box(tick ?? page.getByRole("dialog", { name: "Links" }).getByRole("checkbox", { name: "x.zip" }));
      assert.ok(b.width >= 12 && b.width === b.height, JSON.stringify(b));
      assert.equal(b.accent, "rgb(195, 70, 26)");
    }
    await ctx.close();
  });

  it("shows both files' pictures in Compare, opens About's notices on the notices, and keeps a dialog open when a song loses its match", async () => {
    const there = { id: "t1", name: "clip.mp4", status: "there", there: "clip.mp4", art: "/art/t1.jpg" };
    const side = { name: "clip.mp4", size: mib, width: 1920, height: 1080, format: "h264 · aac" };
    const { page, ctx } = await open({ answers: {
      "DownloadsService.List": ok([there, { id: "w1", name: "song.mp3", status: "queued", queue: "main" }]),
      "DownloadsService.Compare": ok({ there: side, coming: { ...side, width: 1280, height: 720, quality: "720p" } }),
      "SystemService.License": ok("The licence"), "SystemService.Notices": ok({ groups: [{ title: "Libraries", parts: [{ name: "libcurl", license: "curl" }] }], texts: [] }),
    } });
    await ready(page);
    await page.locator('[data-download="t1"]').getByRole("button", { name: "Compare…" }).click();
    const compare = page.getByRole("dialog", { name: "Compare" });
    await compare.getByRole("region", { name: "In the folder" }).getByText("1920×1080").waitFor();
    await compare.getByRole("region", { name: "Coming" }).getByText("1280×720").waitFor();
    assert.equal(await compare.getByRole("img", { name: "The picture of clip.mp4" }).getAttribute("src"), "/art/t1.jpg");
    // The song loses its match meanwhile: the open dialog stays.
    await page.evaluate(() => window.zorvMock.emit("downloads:changed", { id: "w1", name: "song.mp3", status: "error", where: true }));
    await page.locator('[data-download="w1"]').getByText("No match on YouTube Music").waitFor();
    assert.equal(await compare.count(), 1);
    await page.keyboard.press("Escape");
    await compare.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "About" }).click();
    await page.getByRole("button", { name: "Notices" }).click();
    const legal = page.getByRole("dialog", { name: "Legal" });
    await legal.getByText("libcurl").waitFor();
    assert.equal(await legal.getByRole("tab", { name: "Open-source notices" }).getAttribute("aria-selected"), "true");
    await ctx.close();
  });
});
