import { describe, expect, it } from "vitest";
import { categoryOf, formatCount, formatSize, formatTime } from "../src/format";

describe("sizes, times and counts", () => {
  it.each([
    [0, "0 B"], [1023, "1023 B"], [1024, "1 KB"], [1536, "2 KB"], [2560, "2 KB"],
    [5 * 1024 * 1024 + 512 * 1024, "5.5 MB"], [9.96 * 1024 * 1024, "10 MB"], [123 * 1024 * 1024, "123 MB"],
    [3 * 1024 ** 3, "3.0 GB"], [2 * 1024 ** 4, "2.0 TB"], [5000 * 1024 ** 4, "5000 TB"],
  ])("%d bytes is %j", (n, want) => expect(formatSize(n)).toBe(want));

  it.each([[0, "0 s"], [42, "42 s"], [59.4, "59 s"], [60, "1 min 0 s"], [187, "3 min 7 s"], [3599, "59 min 59 s"], [7500, "2 h 5 min"]])(
    "%d seconds is %j", (s, want) => expect(formatTime(s)).toBe(want));

  it.each([[7, "7"], [999, "999"], [1000, "1k"], [1250, "1.2k"], [9999, "9.9k"], [10000, "10k"], [123456, "123k"]])(
    "a count of %d is %j", (n, want) => expect(formatCount(n)).toBe(want));
});

describe("categories", () => {
  it.each([
    ["clip.MP4", "", "", "video"],
    ["watch", "", "stream", "video"],
    ["song.m4a", "", "", "music"],
    ["song.webm", "Audio only (opus)", "stream", "music"], // the label decides first
    ["talk", "MP3 320k", "stream", "music"],
    ["backup.tar.gz", "", "", "archives"],
    ["setup.EXE", "", "", "programs"],
    ["notes.md", "", "", "documents"],
    ["photo.jpeg", "", "", "other"],
    ["weird.abcdef", "", "", "other"], // more than five characters is no extension
    ["no-extension", "", "", "other"],
  ])("%j (label %j, kind %j) is %s", (name, label, kind, want) => expect(categoryOf(name, label, kind)).toBe(want));
});
