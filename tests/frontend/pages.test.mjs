// The settings pages, subscriptions, devices and Tools page in headless Chromium on the scripted
// mock, grouped by page.
//
//   node --test pages.test.mjs   (ZORV_TEST_DIST, ZORV_NPM, ZORV_CHROMIUM as for flows.test.mjs)

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { calls, newContext, ok, open, ready } from "./mockpage.mjs";
import { toasted as toast } from "./toasts.mjs";

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.zorvMock.emit(e, p), [event, payload]);
const until = (page, key, n) => page.waitForFunction(([k, c]) => window.zorvMock.calls(k).length >= c, [key, n]);

async function settingsPage(page, title) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: title, exact: true }).click();
}

describe("settings", () => {
  it("builds a change on the newest record, from settings:changed, and leaves Settings on Escape", async () => {
    const answer = { notify: true, maxActive: 5, theme: "dark" };
    const { page, ctx, errors } = await open({ answers: { "SettingsService.Get": ok({ notify: false }), "SettingsService.Set": ok(answer) } });
    await ready(page);
    await settingsPage(page, "General");
    // Another window changed two settings meanwhile: the change must not undo them.
    await emit(page, "settings:changed", { notify: true, maxActive: 5 });
    await page.getByRole("group", { name: "Theme" }).getByRole("button", { name: "Dark" }).click();
    await until(page, "SettingsService.Set", 1);
    assert.deepEqual((await calls(page, "SettingsService.Set"))[0].args, [{ notify: true, maxActive: 5, theme: "dark" }]);
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await page.keyboard.press("Escape");
    await page.getByRole("main", { name: "Downloads" }).waitFor();
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  it("counts the update wait down each second from the view's arrival and enables Check now at 0", async () => {
    const now = Date.UTC(2026, 11, 15, 12);
    // The page's clock stands still (its timers still run) and moves only when the test moves it:
    // what the button says depends on no machine's speed.
    const context = await newContext({ viewport: { width: 1000, height: 660 } });
    await context.clock.setFixedTime(now);
    // The check ended ten minutes ago by this computer's clock, yet the view says three seconds
    // are left: the wait counts from the view's arrival.
    const view = { version: "1.0.0", latest: null, checkedAt: now - 600_000, wait: 3 };
    const later = { ...view, checkedAt: now, wait: 100 };
    const { page } = await open({
      answers: {
        "SystemService.Updates": [ok(view), ok(later)],
        "SystemService.CheckForUpdates": { error: "it's too soon to check again" },
      },
    }, context);
    await ready(page);
    await settingsPage(page, "Updates");
    const button = page.getByRole("button", { name: /^(Checked|Check now)/ });
    await page.getByRole("button", { name: "Checked, 0:03" }).waitFor();
    assert.equal(await button.isDisabled(), true);
    await page.clock.setFixedTime(now + 1000);
    await page.getByRole("button", { name: "Checked, 0:02" }).waitFor();
    await page.clock.setFixedTime(now + 3000);
    await page.getByRole("button", { name: "Check now" }).waitFor();
    assert.equal(await button.isDisabled(), false);
    // A press refused as too soon: its text, and the wait of the view read after it.
    await button.click();
    await toast(page, "it's too soon to check again");
    await page.getByRole("button", { name: "Checked, 1:40" }).waitFor();
    await context.close();
  });

  it("signs in: a failed Login, a code sent, Another address, then Verify", async () => {
    const { page, ctx } = await open({
      answers: {
        "CloudService.Status": ok({ signedIn: false }),
        "CloudService.Login": [{ error: "couldn't reach Zorv Cloud" }, ok(null)],
        "CloudService.Verify": ok({ signedIn: true, email: "Ann@Example.com" }),
        "NodeService.Status": ok({ on: false, devices: [] }),
      },
    });
    await ready(page);
    await page.getByRole("button", { name: "Sign in" }).first().click();
    const signIn = page.getByRole("form", { name: "Sign in" });
    await signIn.getByRole("textbox", { name: "Email address" }).fill("ann@example.com");
    await signIn.getByRole("button", { name: "Send code" }).click();
    await toast(page, "couldn't reach Zorv Cloud");
    assert.equal(await page.getByRole("form", { name: "Type the code" }).count(), 0);
    await signIn.getByRole("button", { name: "Send code" }).click();
    const code = page.getByRole("form", { name: "Type the code" });
    await code.getByText("Sent to ann@example.com. It works for 10 minutes").waitFor();
    await code.getByRole("button", { name: "Another address" }).click();
    await signIn.getByRole("textbox", { name: "Email address" }).fill("Ann@Example.com");
    await signIn.getByRole("button", { name: "Send code" }).click();
    await code.getByRole("textbox", { name: "Code" }).fill(" 123456 ");
    await code.getByRole("button", { name: "Sign in" }).click();
    await page.getByText("Signed in as Ann@Example.com").waitFor();
    assert.deepEqual((await calls(page, "CloudService.Verify"))[0].args, ["Ann@Example.com", "123456"]);
    assert.equal((await calls(page, "CloudService.Login")).length, 3);
    // The sidebar's account item: the address with its avatar.
    await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: "Ann@Example.com" }).waitFor();
    await ctx.close();
  });

  it("sends the OpenSubtitles key only to SetOpenSubtitles, shows a refusal under the form and empties it once saved", async () => {
    const { page, ctx } = await open({
      answers: {
        "ToolsService.OpenSubtitles": ok({ key: false, user: "" }),
        "ToolsService.SetOpenSubtitles": [{ error: "OpenSubtitles refused the key" }, ok({ key: true, user: "me" }), ok({ key: false, user: "" })],
        "SettingsService.Set": ok({ captions: { how: "off", language: "en" } }),
      },
    });
    await ready(page);
    await settingsPage(page, "Subtitles & lyrics");
    const form = page.getByRole("form", { name: "OpenSubtitles" });
    await form.getByRole("textbox", { name: "API key" }).fill("secret-key");
    await form.getByRole("textbox", { name: "User name (optional)" }).fill("me");
    await form.getByLabel("Password").fill("secret-password");
    await form.getByRole("button", { name: "Save" }).click();
    await form.getByRole("alert").filter({ hasText: "OpenSubtitles refused the key" }).waitFor();
    await form.getByRole("button", { name: "Save" }).click();
    await page.getByText("Key added · Signed in as me").waitFor();
    assert.deepEqual((await calls(page, "ToolsService.SetOpenSubtitles"))[1].args, ["secret-key", "me", "secret-password"]);
    await page.getByRole("button", { name: "Remove" }).click();
    await form.waitFor();
    assert.deepEqual((await calls(page, "ToolsService.SetOpenSubtitles"))[2].args, ["", "", ""]);
    assert.equal(await form.getByRole("textbox", { name: "API key" }).inputValue(), "");
    assert.equal(await form.getByLabel("Password").inputValue(), "");
    const stored = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
    assert.ok(!stored.includes("secret"), stored);
    // Subtitles off: the language can't be chosen.
    await page.getByRole("combobox", { name: "Subtitles" }).selectOption("off");
    await page.waitForFunction(() => document.querySelector("select:disabled") !== null);
    assert.equal(await page.getByRole("combobox", { name: "Language" }).isDisabled(), true);
    await ctx.close();
  });

  it("picks a shortcut by keyboard alone: Up and Down are not taken, a taken one moves, Escape cancels", async () => {
    const { page, ctx } = await open({ answers: { "SettingsService.Set": ok({ keys: { add: "", search: "Ctrl+K" } }) } });
    await ready(page);
    await page.keyboard.press("Control+,");
    await page.getByRole("main", { name: "Settings" }).waitFor();
    await page.getByRole("navigation", { name: "Settings pages" }).getByRole("button", { name: "Shortcuts" }).focus();
    await page.keyboard.press("Enter");
    const picker = page.getByRole("button", { name: "Search downloads", exact: true });
    await picker.focus();
    await page.keyboard.press("Enter");
    await picker.getByText("Press the keys…").waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowUp");
    await picker.getByText("Press the keys…").waitFor();
    await page.keyboard.press("Control+K");
    await until(page, "SettingsService.Set", 1);
    assert.deepEqual((await calls(page, "SettingsService.Set"))[0].args, [{ keys: { add: "", search: "Ctrl+K" } }]);
    await toast(page, "Ctrl+K no longer does “Add a link”");
    assert.equal(await page.getByRole("dialog", { name: "Add a link" }).count(), 0);
    // Listening again, Escape only cancels; the next Escape leaves Settings.
    await page.keyboard.press("Enter");
    await picker.getByText("Press the keys…").waitFor();
    await page.keyboard.press("Escape");
    await picker.getByText("Press the keys…").waitFor({ state: "detached" });
    await page.getByRole("main", { name: "Settings" }).waitFor();
    assert.equal((await calls(page, "SettingsService.Set")).length, 1);
    assert.equal(await page.getByRole("button", { name: "Reset to defaults" }).isDisabled(), false);
    await page.keyboard.press("Escape");
    await page.getByRole("main", { name: "Downloads" }).waitFor();
    await ctx.close();
  });
});

describe("settings pages as they look", () => {
  // The box of what a locator finds, and its computed style's named properties.
  const look = (loc, ...props) => loc.evaluate((e, ps) => {
    const r = e.getBoundingClientRect();
    const c = getComputedStyle(e);
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height, ...Object.fromEntries(ps.map((p) => [p, c[p]])) };
  }, props);

  it("sets selects as tall as buttons and ticks in the accent colour on General", async () => {
    const { page, ctx } = await open({ answers: { "SettingsService.Get": ok({ downloadDir: "/home/u/Downloads", maxActive: 3, connections: 8 }) } });
    await ready(page);
    await settingsPage(page, "General");
    const select = await look(page.getByRole("combobox", { name: "Downloads at once" }), "borderTopLeftRadius");
    const button = await look(page.getByRole("button", { name: "Change…" }));
    assert.ok(Math.abs(select.height - button.height) <= 1, `select ${select.height}, button ${button.height}`);
    const tick = await look(page.getByRole("checkbox", { name: "Ask where to save each download" }), "accentColor");
    assert.equal(tick.accentColor, "rgb(195, 70, 26)");
    await ctx.close();
  });

  it("lines the File names fields up apart from their labels, styled, with the whole Episodes template in view", async () => {
    const naming = { songs: "{artist} - {title}", videos: "{title}", episodes: "{show} S{season}E{episode} - {title} [{quality}]" };
    const { page, ctx } = await open({ answers: { "SettingsService.Get": ok({ naming }) } });
    await ready(page);
    await settingsPage(page, "File names");
    const fields = [];
    for (const name of ["Songs", "Videos", "Episodes"]) {
      const field = page.getByRole("textbox", { name, exact: true });
      const label = page.locator(".page .field", { has: field }).getByText(name, { exact: true });
      fields.push({ field: await look(field, "borderTopLeftRadius", "backgroundColor"), label: await look(label) });
      assert.equal(await field.evaluate((e) => e.scrollWidth <= e.clientWidth), true, `${name} is cut off`);
    }
    for (const { field, label } of fields) {
      // Beside its field or above it, a label keeps its distance.
      const apart = Math.max(field.left - label.right, field.top - label.bottom);
      assert.ok(apart >= 4, `the label touches its field: ${JSON.stringify({ field, label })}`);
      assert.equal(field.borderTopLeftRadius, "6px");
      assert.equal(field.backgroundColor, "rgb(255, 255, 255)");
    }
    assert.equal(new Set(fields.map((f) => f.field.left)).size, 1, "the fields don't start in one column");
    await ctx.close();
  });

  it("keeps the Shortcuts in columns, and an unset one reads apart from a key", async () => {
    const { page, ctx } = await open({ answers: { "SettingsService.Get": ok({ keys: { paste: "" } }) } });
    await ready(page);
    await settingsPage(page, "Shortcuts");
    const pickers = await page.locator("button.picker").evaluateAll((all) => all.map((b) => Math.round(b.getBoundingClientRect().left)));
    assert.ok(pickers.length > 20);
    assert.equal(new Set(pickers).size, 1, `pickers start at ${[...new Set(pickers)].join(", ")}`);
    const unset = page.getByRole("button", { name: "Add the copied link", exact: true });
    assert.equal(await unset.textContent(), "No shortcut");
    const none = await look(unset.locator("span"), "fontStyle", "color");
    assert.equal(none.fontStyle, "italic");
    const key = await look(page.getByRole("button", { name: "Add a link", exact: true }).locator("kbd").first(), "fontStyle");
    assert.equal(key.fontStyle, "normal");
    await ctx.close();
  });
});

describe("subscriptions", () => {
  it("checks all but the paused and checking ones, and shows one's downloads in History", async () => {
    const subs = [
      { id: "s1", title: "News", checked: 0 },
      { id: "s2", title: "Songs", paused: true },
      { id: "s3", title: "Shows", checking: true },
    ];
    const { page, ctx } = await open({ answers: { "SubscriptionsService.List": ok(subs), "SubscriptionsService.CheckNow": ok(null) } });
    await ready(page);
    await page.keyboard.press("Control+2");
    await page.getByText("Not looked at yet").waitFor();
    await page.getByText("Paused", { exact: true }).waitFor();
    await page.getByText("Looking for new ones…").waitFor();
    await page.getByRole("button", { name: "Check all" }).click();
    await toast(page, "Looking for what's new in News");
    assert.deepEqual((await calls(page, "SubscriptionsService.CheckNow")).map((c) => c.args), [["s1"]]);
    await page.getByRole("button", { name: "More for Songs" }).click();
    await page.getByRole("menuitem", { name: "Show its downloads" }).click();
    await page.getByRole("main", { name: "History" }).waitFor();
    await ctx.close();
  });
});

describe("devices", () => {
  it("opens on tool:show view:devices and follows devices:changed", async () => {
    const view = { signedIn: true, this: "Desk", computers: [{ id: "c1", name: "Laptop", online: true }], links: [], outgoing: [], incoming: [] };
    const { page, ctx } = await open({ answers: { "DevicesService.State": ok(view), "DevicesService.Cancel": ok(view) } });
    await ready(page);
    await emit(page, "tool:show", "view:devices");
    await page.getByRole("main", { name: "Devices" }).waitFor();
    await page.getByRole("region", { name: "Laptop" }).waitFor();
    const sending = { ...view, outgoing: [{ id: "t1", device: "c1", deviceName: "Laptop", name: "film.mkv", size: 2048, done: 1024, state: "sending" }] };
    await emit(page, "devices:changed", sending);
    await page.getByRole("button", { name: "Stop sending" }).click();
    await until(page, "DevicesService.Cancel", 1);
    assert.deepEqual((await calls(page, "DevicesService.Cancel"))[0].args, ["t1"]);
    await page.getByRole("button", { name: "Stop sending" }).waitFor({ state: "detached" });
    // This computer under a heading of its own, its name beside it.
    await page.getByRole("heading", { name: "This computer" }).waitFor();
    await page.getByText("Desk, on your Zorv Cloud account").waitFor();
    assert.equal(await page.getByRole("heading", { name: "Desk" }).count(), 0);
    await ctx.close();
  });

  it("counts the folders that need the user on the sidebar, from the start and as they change", async () => {
    const link = (id, more) => ({ id, device: "c1", dir: `/home/u/${id}`, mode: "mirror", status: { state: "synced" }, ...more });
    const view = { signedIn: true, this: "Desk", computers: [{ id: "c1", name: "Laptop" }], links: [link("a", { asked: true, status: { state: "asked" } }), link("b")] };
    const { page, ctx } = await open({ answers: { "DevicesService.State": ok(view) } });
    await ready(page);
    const sections = page.getByRole("navigation", { name: "Sections" });
    await sections.getByRole("button", { name: "Devices, 1 needs you" }).waitFor();
    await emit(page, "devices:changed", { ...view, links: [...view.links.slice(0, 1), link("b", { status: { state: "held", held: 3 } })] });
    await sections.getByRole("button", { name: "Devices, 2 need you" }).waitFor();
    await emit(page, "devices:changed", { ...view, links: [link("a"), link("b")] });
    await sections.getByRole("button", { name: "Devices", exact: true }).waitFor();
    await ctx.close();
  });
});

describe("tools", () => {
  const folder = () => localStorage.setItem("zorv.tools.folder", "/m");
  // The Tools page on "/m" with nothing stored about it; more answers override.
  const tools = (more) => ({
    "ToolsService.Folders": ok([]), "ToolsService.LastLook": ok(null), "ToolsService.Look": ok(null), "ToolsService.Read": ok(null), ...more,
  });

  it("shows a done event's error on its tool, and a refused start's text", async () => {
    const { page, ctx } = await open({
      init: folder,
      answers: tools({ "ToolsService.CheckFiles": [ok(null), { error: "Zorv is already at it; stop that first" }] }),
    });
    await ready(page);
    await page.keyboard.press("Control+4");
    // The overview looks the folder over when it has no stored report, and takes only its own events.
    await until(page, "ToolsService.Look", 1);
    assert.deepEqual((await calls(page, "ToolsService.LastLook"))[0].args, ["/m"]);
    await emit(page, "look:progress", { dir: "/other", done: 9, total: 10 });
    await emit(page, "look:progress", { dir: "/m", done: 1, total: 4 });
    await page.getByText("Looking at 1 of 4").waitFor();
    await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Check files" }).click();
    await page.getByRole("button", { name: "Check", exact: true }).click();
    await until(page, "ToolsService.CheckFiles", 1);
    assert.deepEqual((await calls(page, "ToolsService.CheckFiles"))[0].args, [{ dir: "/m", deep: false, files: [], zorv: false }]);
    await emit(page, "check:done", { issues: [], error: "couldn't read /m" });
    const tool = page.getByRole("region", { name: "Check files" });
    await tool.getByRole("alert").filter({ hasText: "couldn't read /m" }).waitFor();
    await tool.getByRole("button", { name: "Check", exact: true }).click();
    await tool.getByRole("alert").filter({ hasText: "Zorv is already at it; stop that first" }).waitFor();
    await ctx.close();
  });

  it("fixes the problems found, one toast for Fix all, and works on dropped files only", async () => {
    const issues = [
      { path: "/a/b/x.part", name: "x.part", problem: "unfinished" },
      { path: "/a/bc/y.mp3", name: "y.mp3", kind: "song", problem: "short" },
      { path: "/a/b/z.mp4", name: "z.mp4", problem: "unreadable", download: "d9" },
    ];
    const { page, ctx } = await open({
      init: folder,
      answers: tools({
        "ToolsService.CheckFiles": ok(null),
        "ToolsService.Bin": ok({ moved: 0, failed: [] }),
        "ToolsService.GetSongAgain": ok("d11"),
        "ToolsService.GetAgain": ok("d10"),
      }),
    });
    await ready(page);
    await page.evaluate(() => (window.zorvState.tool.value = "check"));
    await page.keyboard.press("Control+4");
    await emit(page, "files:dropped", { target: "tools-drop", files: ["/a/b/x.part", "/a/bc/y.mp3", "/a/b/z.mp4"] });
    await page.getByText("3 dropped files").waitFor();
    await page.getByRole("button", { name: "Check", exact: true }).click();
    await until(page, "ToolsService.CheckFiles", 1);
    assert.deepEqual((await calls(page, "ToolsService.CheckFiles"))[0].args[0], { dir: "/a", deep: false, files: ["/a/b/x.part", "/a/bc/y.mp3", "/a/b/z.mp4"], zorv: false });
    await emit(page, "check:done", { issues, fine: 0 });
    await page.getByRole("button", { name: "Fix all" }).click();
    await toast(page, "2 downloading again, 1 couldn't be fixed");
    await page.getByText("Downloading from YouTube Music").waitFor();
    await ctx.close();
  });

  it("shows and renames by the plan of the kind chosen last, though an earlier plan comes back later", async () => {
    const files = [{ path: "/m/clip.mp4", name: "clip.mp4", kind: "video", info: { tags: { title: "Night Walk" } } }];
    const plan = (to) => ({ changes: [{ from: "/m/clip.mp4", to, status: "rename" }] });
    const { page, ctx } = await open({
      init: folder,
      answers: tools({
        // The first plan (episodes, the kind shown first) is slow; the videos plan asked after it is not.
        "ToolsService.PlanRename": [{ hold: true }, ok(plan("/m/Night Walk.mp4"))],
        "ToolsService.CanUndoRename": ok(false), "ToolsService.Rename": ok({ renamed: 1 }),
      }),
    });
    await ready(page);
    await page.evaluate(() => (window.zorvState.tool.value = "rename"));
    await page.keyboard.press("Control+4");
    await until(page, "ToolsService.Read", 1);
    await emit(page, "folder:done", { dir: "/m", files });
    await until(page, "ToolsService.PlanRename", 1);
    const tool = page.getByRole("region", { name: "Rename" });
    await tool.getByRole("button", { name: "Videos" }).click();
    const names = tool.getByRole("list", { name: "Names" });
    await names.getByText("clip.mp4 → Night Walk.mp4").waitFor();
    await page.evaluate(() => window.zorvMock.release("ToolsService.PlanRename", { value: { changes: [{ from: "/m/clip.mp4", to: "/m/m S01E01 - Night Walk.mp4", status: "rename" }] } }));
    // The late answer, its state and its render run as microtasks of the release: the next frame
    // comes after them all.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    // The late answer is for a kind no longer chosen: the videos plan stays, and is the one renamed.
    await tool.getByRole("button", { name: "Rename", exact: true }).click();
    await until(page, "ToolsService.Rename", 1);
    assert.deepEqual((await calls(page, "ToolsService.Rename"))[0].args, [plan("/m/Night Walk.mp4").changes]);
    assert.equal(await names.getByText("clip.mp4 → Night Walk.mp4").count(), 1);
    await ctx.close();
  });

  it("counts the songs left to look up on the sidebar, and completes a partial pick before it is kept", async () => {
    const files = ["a", "b", "c"].map((n) => ({ path: `/m/${n}.mp3`, name: `${n}.mp3`, kind: "song", info: { tags: {} } }));
    const partial = { tags: { title: "Tune", artist: "Band", album: "Record" }, source: "Deezer", score: 0.5, partial: true, ref: "deezer:7:70" };
    const { partial: _, ...found } = partial;
    const whole = { ...found, tags: { ...partial.tags, date: "2011-05-07", track: 3 } };
    const { page, ctx } = await open({
      init: folder,
      answers: tools({
        "ToolsService.KnownTags": ok({ matches: [], running: false, asked: [], looking: [] }), "ToolsService.MatchTags": ok(null),
        "ToolsService.CompleteTag": ok(whole), "ToolsService.PickTag": ok(null),
      }),
    });
    await ready(page);
    await page.evaluate(() => (window.zorvState.tool.value = "tags"));
    await page.keyboard.press("Control+4");
    await until(page, "ToolsService.Read", 1);
    await emit(page, "folder:done", { dir: "/m", files });
    const tool = page.getByRole("region", { name: "Tags & covers" });
    await tool.getByRole("button", { name: "Look them up" }).click();
    await until(page, "ToolsService.MatchTags", 1);
    const sections = page.getByRole("navigation", { name: "Sections" });
    await sections.getByRole("button", { name: "Tools, 3 left to look up" }).waitFor();
    await emit(page, "tags:match", { index: 0, path: "/m/a.mp3", found: [partial], sure: false });
    await sections.getByRole("button", { name: "Tools, 2 left to look up" }).waitFor();
    // The partial candidate picked: completed first, then kept with its details.
    await tool.locator("li[data-path='/m/a.mp3']").getByRole("button", { name: /^Band – Tune/ }).click();
    await until(page, "ToolsService.PickTag", 1);
    assert.deepEqual((await calls(page, "ToolsService.CompleteTag"))[0].args, [partial]);
    assert.deepEqual((await calls(page, "ToolsService.PickTag"))[0].args, [{ path: "/m/a.mp3", found: whole }]);
    await tool.getByRole("button", { name: "Write tags to 1 file" }).waitFor();
    await emit(page, "tags:done", { error: "" });
    await sections.getByRole("button", { name: "Tools", exact: true }).waitFor();
    await ctx.close();
  });

  it("reads the folder again when And inside is asked while it is being read, and counts what that read found", async () => {
    const { page, ctx } = await open({ init: folder, answers: tools({ "ToolsService.PlanConvert": ok([]), "ToolsService.Encoders": ok({}) }) });
    await ready(page);
    await page.evaluate(() => (window.zorvState.tool.value = "convert"));
    await page.keyboard.press("Control+4");
    await until(page, "ToolsService.Read", 1);
    await page.getByRole("group", { name: "Which files" }).getByRole("button", { name: "And inside" }).click();
    await until(page, "ToolsService.Read", 2);
    assert.deepEqual((await calls(page, "ToolsService.Read")).map((c) => c.args[0].deep), [false, true]);
    const file = (p) => ({ path: p, name: p.split("/").pop(), kind: "song" });
    await emit(page, "folder:done", { dir: "/m", files: ["/m/a.mp3", "/m/b.mp3", "/m/x/c.mp3"].map(file) });
    const tool = page.getByRole("region", { name: "Convert & shrink" });
    await tool.getByText("3 files", { exact: true }).waitFor();
    // Read for what is asked now: back to this folder, it reads again.
    await page.getByRole("group", { name: "Which files" }).getByRole("button", { name: "This folder" }).click();
    await until(page, "ToolsService.Read", 3);
    await ctx.close();
  });

  it("marks the presets whose encoder ffmpeg lacks, by the encoders' names", async () => {
    const { page, ctx } = await open({
      init: folder,
      answers: tools({ "ToolsService.Encoders": ok({ h264: "libx264", smaller: "", smallerCodec: "" }), "ToolsService.PlanConvert": ok([]) }),
    });
    await ready(page);
    await page.evaluate(() => (window.zorvState.tool.value = "convert"));
    await page.keyboard.press("Control+4");
    const presets = page.getByRole("group", { name: "Preset" });
    await presets.getByRole("button", { name: "Smaller, same look · no encoder" }).waitFor();
    for (const name of ["Plays anywhere", "Fit under a size", "Just the audio"]) {
      assert.equal(await presets.getByRole("button", { name, exact: true }).count(), 1, name);
    }
    await ctx.close();
  });

  it("works only on full paths: a relative stored folder, suggestion or asked file starts nothing", async () => {
    const { page, ctx } = await open({
      init: () => localStorage.setItem("zorv.tools.folder", "Music"),
      answers: tools({ "ToolsService.Folders": ok([{ path: "Downloads", name: "Downloads" }, { path: "/m", name: "m" }]), "ToolsService.CheckFiles": ok(null) }),
    });
    await ready(page);
    await page.keyboard.press("Control+4");
    const recent = page.getByRole("combobox", { name: "Recent folders" });
    await recent.waitFor();
    assert.deepEqual(await recent.locator("option").allTextContents(), ["Recent folders", "m"]);
    await emit(page, "tool:show", { tool: "dupes", files: ["a.mp3", "b.mp3"] });
    await emit(page, "tool:show", { tool: "check", files: ["/m/x.mp3"] });
    await until(page, "ToolsService.CheckFiles", 1);
    for (const method of ["LastLook", "Look", "FindDupes"]) assert.deepEqual(await calls(page, `ToolsService.${method}`), [], method);
    assert.deepEqual((await calls(page, "ToolsService.Read")).map((c) => c.args[0].dir), ["/m"]);
    await ctx.close();
  });

  it("clears the asked tool when it shows one on tool:show", async () => {
    const { page, ctx } = await open({ init: folder, answers: tools({ "SystemService.AskedTool": [ok(""), ok("tags")] }) });
    await ready(page);
    await until(page, "SystemService.AskedTool", 1);
    await emit(page, "tool:show", "dupes");
    await page.getByRole("region", { name: "Find duplicates" }).waitFor();
    await until(page, "SystemService.AskedTool", 2);
    await ctx.close();
  });
});
