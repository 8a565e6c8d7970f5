import { describe, expect, it } from "vitest";
import { useTransport } from "../src/bridge";
import { Mock } from "../src/mock";
import { createState, follow, settingsPage, showTool, type Subscription } from "../src/state";
import { subscriptionStatus } from "../src/subscriptions";
import { copyLabels } from "../src/tools/dupes";
import { fineText, tagsFoundText, type TagMatch, type ToolFile } from "../src/tools/shared";
import { missesTags, tagWrites } from "../src/tools/tags";

(globalThis as { window?: unknown }).window = { localStorage: { getItem: () => null, setItem: () => {}, removeItem: () => {} } };

describe("settings pages by id", () => {
  it.each([
    ["downloads", "general"], ["zorv", "browser"], ["keys", "keys"], ["about", "about"], ["nonsense", "general"], ["", "general"],
  ])("%j opens %j", (id, want) => expect(settingsPage(id)).toBe(want));
});

describe("a tool asked for", () => {
  it.each<[unknown, string, string, string[]]>([
    ["view:devices", "devices", "", []],
    ["check", "tools", "check", []],
    [{ tool: "dupes", files: ["/a/x.mp3", 7, "/a/y.mp3"] }, "tools", "dupes", ["/a/x.mp3", "/a/y.mp3"]],
    ["nothing-such", "downloads", "", []],
    [null, "downloads", "", []],
  ])("%j", (asked, view, tool, files) => {
    useTransport(new Mock());
    const st = createState();
    follow(st);
    showTool(st, asked);
    expect([st.view.value, st.tool.value, st.toolAsk.value?.files ?? []]).toEqual([view, tool, files]);
  });
});

describe("subscription status lines", () => {
  const now = Date.UTC(2026, 11, 15, 12);
  const s = (more: Partial<Subscription>): Subscription => ({ id: "s", everyHours: 6, checked: now - 7_200_000, ...more });
  it.each<[string, Subscription, number, string]>([
    ["checking", s({ checking: true }), 0, "Looking for new ones…"],
    ["paused", s({ paused: true }), 2, "Paused"],
    ["waiting for the user", s({ error: "sign in to see it", waiting: true }), 0, "Sign in to see it"],
    ["an error", s({ error: "404" }), 0, "Can't read it"],
    ["never looked", s({ checked: 0 }), 0, "Not looked at yet · every 6 hours"],
    ["new ones", s({}), 3, "3 new, 2 h ago · every 6 hours"],
    ["nothing new", s({ everyHours: 168 }), 0, "Looked 2 h ago · every week"],
  ])("%s", (_, sub, fresh, want) => expect(subscriptionStatus(sub, fresh, now)).toBe(want));
});

describe("tags", () => {
  const found = { tags: { artist: "A", title: "T", year: 2001 }, genre: "Pop", cover: "https://covers/1.jpg" };
  const matches: TagMatch[] = [
    { path: "/m/1.mp3", now: { artist: "Mine", title: "" }, genre: "", cover: 500, found: [found], sure: true },
    { path: "/m/2.mp3", now: {}, found: [found], sure: false },
    { path: "/m/3.mp3", now: {}, found: [found], sure: false, picked: true },
    { path: "/m/4.mp3", now: {}, found: [], sure: false, error: "no tags to look by" },
  ];

  it("fills gaps only, or replaces all, for the sure and picked matches", () => {
    expect(tagWrites(matches, false)).toEqual([
      { path: "/m/1.mp3", tags: { artist: "Mine", title: "T", year: 2001 }, genre: "Pop", cover: "" },
      { path: "/m/3.mp3", tags: found.tags, genre: "Pop", cover: found.cover },
    ]);
    expect(tagWrites(matches, true)[0]).toEqual({ path: "/m/1.mp3", tags: found.tags, genre: "Pop", cover: found.cover });
  });

  it("counts the sure ones and those left to pick", () => {
    expect(tagsFoundText(matches)).toBe("Tags & covers found 1 of 4, 1 for you to pick");
  });
});

describe("missing something", () => {
  const file = (kind: string, info: unknown): ToolFile => ({ path: "/m/x", kind, info: info as ToolFile["info"] });
  const full = { artist: "A", album: "B", date: "2001" };
  it.each<[string, ToolFile, boolean]>([
    ["a song with everything", file("song", { cover: { width: 500 }, tags: full }), false],
    ["a song without a cover", file("song", { tags: full }), true],
    ["a song without a year", file("song", { cover: { width: 500 }, tags: { artist: "A", album: "B" } }), true],
    ["a song never read", file("song", null), true],
    ["an episode without its show", file("video", { tags: { season: 1, episode: 2 } }), true],
    ["an episode with its show", file("video", { tags: { show: "S", season: 1 } }), false],
    ["a video that is no episode", file("video", { tags: {} }), false],
  ])("%s", (_, f, want) => expect(missesTags(f)).toBe(want));
});

describe("the look-over's checks that found nothing", () => {
  it.each<[string[], string]>([
    [["subtitles", "tags", "covers", "lyrics", "copies", "broken files"], "Subtitles, tags, covers and lyrics are fine; no copies and no broken files."],
    [["subtitles", "copies", "broken files"], "Subtitles are fine; no copies and no broken files."],
    [["covers"], "Covers are fine."],
    [["copies"], "No copies."],
    [["something new"], ""],
    [[], ""],
  ])("%j", (fine, want) => expect(fineText(fine)).toBe(want));
});

describe("copies by name", () => {
  it("names copies by their file names, and those that share one by their folders, inside the Tools folder or else from home", () => {
    const copies = [{ path: "/m/a.mp3" }, { path: "/m/sub/a.mp3" }, { path: "/home/u/x/a.mp3" }, { path: "/m/b.flac" }];
    expect(copyLabels(copies, "/m", "/home/u").map(([, label]) => label)).toEqual(["a.mp3", "sub/a.mp3", "~/x/a.mp3", "b.flac"]);
  });
});

