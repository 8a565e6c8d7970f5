import { describe, expect, it } from "vitest";
import {
  accountColour, accountHue, ago, commonParent, fixAllSentence, hash31, keysDiffer, landsIn, languageChoices, newEntries, newEntryCounts,
  pickerTakes, readFor, setShortcut, subscriptionColour, waitLeft,
} from "../src/pagerules";

describe("shortcut changes", () => {
  it("takes a combination from the shortcut that had it and stores both", () => {
    const r = setShortcut(undefined, "search", "Ctrl+K");
    expect(r.taken).toBe("add");
    expect(r.keys).toEqual({ add: "", search: "Ctrl+K" });
  });

  it.each<[string, Record<string, string> | undefined, Parameters<typeof setShortcut>[1], string, Record<string, string>]>([
    ["a change of one", undefined, "remove", "Ctrl+Shift+X", { remove: "Ctrl+Shift+X" }],
    ["back to its default drops it", { remove: "Ctrl+Shift+X" }, "remove", "Ctrl+D", {}],
    ["turned off is an empty text", undefined, "copy", "", { copy: "" }],
    ["off again keeps the others", { add: "", search: "Ctrl+K" }, "search", "Ctrl+F", { add: "" }],
    ["every one back to its default stores an empty map", { add: "" }, "add", "Ctrl+K", {}],
    ["taking back a combination turns the taker off", { add: "", search: "Ctrl+K" }, "add", "Ctrl+K", { search: "" }],
  ])("%s", (_, custom, id, combo, want) => {
    expect(setShortcut(custom, id, combo).keys).toEqual(want);
  });

  it("enables the reset only when something differs", () => {
    expect(keysDiffer(undefined)).toBe(false);
    expect(keysDiffer({ add: "Ctrl+K" })).toBe(false); // stored but equal to the default
    expect(keysDiffer({ add: "" })).toBe(true);
  });

  it.each([
    ["Escape", "cancel"],
    ["ArrowUp", null],
    ["ArrowDown", null],
    ["Tab", null],
    ["Shift+Tab", null],
    ["", null],
    ["Ctrl+J", "Ctrl+J"],
    ["ArrowLeft", "ArrowLeft"],
    ["Ctrl++", "Ctrl++"],
  ])("a picker given %j takes %j", (combo, want) => expect(pickerTakes(combo)).toBe(want));
});

describe("languages", () => {
  it("sorts by English name, not by code, with the current one added", () => {
    const codes = languageChoices("gd").map((l) => l.code);
    expect(codes.length).toBe(47);
    // German (de) after Finnish (fi), the Chinese near the start, an unknown code by its code.
    expect(codes.indexOf("fi")).toBeLessThan(codes.indexOf("de"));
    expect(codes.slice(0, 6)).toEqual(["ar", "bn", "bg", "ca", "zh-Hans", "zh-Hant"]);
    expect(codes.slice(-3)).toEqual(["uk", "ur", "vi"]);
    expect(codes.indexOf("gd")).toBe(codes.indexOf("de") - 1);
    expect(languageChoices("en").length).toBe(46);
  });
});

describe("ages", () => {
  const now = new Date(2026, 11, 15, 12, 0, 0).getTime();
  it.each([
    [now - 59_000, "just now"],
    [now + 3_600_000, "just now"], // another computer's clock ahead of ours
    [now - 60_000, "1 min ago"],
    [now - 59 * 60_000, "59 min ago"],
    [now - 3_600_000, "1 h ago"],
    [now - 23 * 3_600_000 - 59 * 60_000, "23 h ago"],
    [now - 86_400_000, "1 d ago"],
    [now - 6 * 86_400_000, "6 d ago"],
    [new Date(2026, 11, 8, 11, 0).getTime(), "8 Dec"],
  ])("%d reads %j", (then, want) => expect(ago(then, now)).toBe(want));
});

describe("avatars", () => {
  // Worked by hand: "ab" = 97 × 31 + 98 = 3105; 3105 mod 9 = 0 → hue 14; mod 7 = 4 → #3b78d8.
  it.each([
    ["ab", 3105, 14, "#3b78d8"],
    ["AB", 2081, 14, "#0e9c88"], // 2081 mod 7 = 2; the account's hue is of the lower-cased address
    ["a", 97, 290, "#4f8f2f"], // 97 mod 9 = 7, 97 mod 7 = 6
  ])("%j", (text, hash, hue, colour) => {
    expect(hash31(text)).toBe(hash);
    expect(accountHue(text)).toBe(hue);
    expect(subscriptionColour(text)).toBe(colour);
  });

  it("keeps the hash to 32 bits unsigned and picks the subscription colour by the id", () => {
    // 31^7 overflows 32 bits: the hash of eight "a"s, worked in big integers.
    let big = 0n;
    for (const c of "aaaaaaaa") big = (big * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
    expect(hash31("aaaaaaaa")).toBe(Number(big));
    expect(accountColour("Ab")).toBe("oklch(0.62 0.14 14)");
  });
});

describe("new entries", () => {
  const now = Date.UTC(2026, 11, 15, 12);
  const checked = now - 3_600_000;
  const dl = (created: number, subscription = "s") => ({ subscription, created });
  const list = [dl(checked - 4 * 60_000), dl(checked + 1000), dl(checked - 6 * 60_000), dl(checked, "other"), dl(checked + 5)];
  it.each([
    ["counts what came since five minutes before the check", { id: "s", last: 5, checked }, 3],
    ["no more than it reports", { id: "s", last: 2, checked }, 2],
    ["none when it reports none", { id: "s", last: 0, checked }, 0],
    ["none when checked over a day ago", { id: "s", last: 5, checked: now - 86_400_001 }, 0],
    ["none when never checked", { id: "s", last: 5, checked: 0 }, 0],
  ])("%s", (_, sub, want) => expect(newEntries(sub, list, now)).toBe(want));

  it("counts every subscription in one pass, each with its own check and cap", () => {
    const subs = [{ id: "s", last: 2, checked }, { id: "other", last: 5, checked }, { id: "stale", last: 5, checked: now - 86_400_001 }];
    const counts = newEntryCounts(subs, [...list, dl(now, "stale"), dl(now, "unknown")], now);
    expect([...counts]).toEqual([["s", 2], ["other", 1], ["stale", 0]]);
  });
});

describe("the Tools folder", () => {
  it.each([
    [["/a/b/x.mp3", "/a/bc/y.mp3"], "/a"],
    [["/a/b/x.mp3", "/a/b/c/y.mp3", "/a/b/z.mp4"], "/a/b"],
    [["/a/b/x.mp3"], "/a/b"],
    [["/x.mp3", "/a/y.mp3"], "/"],
  ])("the common parent of %j is %j", (files, want) => expect(commonParent(files)).toBe(want));

  it.each([
    ["directly in the folder", "/m/song.mp3", false, [], true],
    ["in a folder inside, this folder only", "/m/sub/song.mp3", false, [], false],
    ["in a folder inside, and inside", "/m/sub/song.mp3", true, [], true],
    ["in a folder named alike", "/music/song.mp3", true, [], false],
    ["among the dropped files", "/m/a.mp3", false, ["/m/a.mp3"], true],
    ["beside the dropped files", "/m/b.mp3", false, ["/m/a.mp3"], false],
  ])("a download %s: %s", (_, path, deep, dropped, want) => expect(landsIn(path, "/m", deep, dropped)).toBe(want));

  it("reads again only when folder, depth or dropped files changed", () => {
    const at = readFor("/m", false, ["/m/a", "/m/b"]);
    expect(readFor("/m", false, ["/m/b", "/m/a"])).toBe(at);
    expect(readFor("/m", true, ["/m/a", "/m/b"])).not.toBe(at);
    expect(readFor("/n", false, ["/m/a", "/m/b"])).not.toBe(at);
    expect(readFor("/m", false, ["/m/a"])).not.toBe(at);
  });
});

describe("texts", () => {
  it.each([
    [2, 1, 1, "Fixed 2, 1 downloading again, 1 couldn't be fixed"],
    [0, 3, 0, "3 downloading again"],
    [0, 0, 2, "2 couldn't be fixed"],
    [1, 0, 0, "Fixed 1"],
  ])("Fix all with %d fixed, %d again, %d failed says %j", (a, b, c, want) => expect(fixAllSentence(a, b, c)).toBe(want));

  it("counts the update wait from the view's arrival, not from when the check ended", () => {
    const arrived = 1_000_000;
    expect(waitLeft(arrived, 180, arrived)).toBe(180);
    expect(waitLeft(arrived, 180, arrived + 500)).toBe(180);
    expect(waitLeft(arrived, 180, arrived + 1000)).toBe(179);
    expect(waitLeft(arrived, 180, arrived + 180_000)).toBe(0);
    expect(waitLeft(arrived, 0, arrived)).toBe(0);
  });
});
