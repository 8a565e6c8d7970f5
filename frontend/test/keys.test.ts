import { describe, expect, it } from "vitest";
import { comboOf, displayCombo, keyMap, lookup, shortcutGroups, type KeyPress } from "../src/keys";

const press = (key: string, mods = ""): KeyPress => ({
  key, ctrlKey: mods.includes("c"), altKey: mods.includes("a"), shiftKey: mods.includes("s"), metaKey: mods.includes("m"),
});

describe("combinations", () => {
  it.each([
    [press("k", "c"), "Ctrl+K"],
    [press("S", "cs"), "Ctrl+Shift+S"],
    [press("x", "msac"), "Ctrl+Alt+Shift+Super+X"],
    [press(" "), "Space"],
    [press(" ", "c"), "Ctrl+Space"],
    [press("Enter", "c"), "Ctrl+Enter"],
    [press("F10", "s"), "Shift+F10"],
    [press("!", "s"), "!"], // Shift made the character; it has no capital form of its own
    [press(",", "c"), "Ctrl+,"],
    [press("\\", "c"), "Ctrl+\\"],
    [press("Control", "c"), ""],
    [press("Shift", "s"), ""],
    [press("Meta", "m"), ""],
  ])("%o is %j", (e, want) => expect(comboOf(e)).toBe(want));

  it.each([
    ["Ctrl+Escape", ["Ctrl", "Esc"]],
    ["ArrowUp", ["↑"]],
    ["Alt+ArrowLeft", ["Alt", "←"]],
    ["Ctrl++", ["Ctrl", "+"]],
    ["Super+Space", ["Super", "Space"]],
    ["", []],
  ])("%j shows as %j", (combo, want) => expect(displayCombo(combo)).toEqual(want));
});

describe("lookup", () => {
  const defaults = keyMap(undefined);
  it.each([
    ["Ctrl+K", false, "add"],
    ["Ctrl+K", true, "add"],
    ["Ctrl+D", false, "remove"],
    ["Ctrl+D", true, undefined], // not a typing shortcut
    ["Space", false, "toggle"],
    ["Ctrl+Shift+D", true, "clearDone"],
    ["Ctrl+,", true, "settings"],
    ["Ctrl+9", false, undefined],
    ["", false, undefined],
  ])("%j (typing %j) is %j", (combo, typing, want) => expect(lookup(combo, defaults, typing)).toBe(want));

  it("takes the user's combinations; an empty one never fires", () => {
    const keys = keyMap({ remove: "", add: "Alt+A", search: "F" });
    expect(lookup("Ctrl+D", keys, false)).toBeUndefined();
    expect(lookup("", keys, false)).toBeUndefined();
    expect(lookup("Alt+A", keys, true)).toBe("add");
    expect(lookup("Ctrl+K", keys, false)).toBeUndefined();
    // A typing shortcut set to a key without a modifier doesn't fire while typing.
    expect(lookup("F", keys, false)).toBe("search");
    expect(lookup("F", keys, true)).toBeUndefined();
  });

  it("groups the shortcuts as the window lists them", () => {
    expect(shortcutGroups.map((g) => [g.title, g.shortcuts.length])).toEqual([
      ["Adding and finding", 3], ["The selected download", 10], ["The list", 1], ["The window", 8],
    ]);
  });
});
