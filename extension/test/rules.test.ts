import assert from "node:assert/strict";
import { test } from "node:test";
import { checksumFiles, checksumIn, checksumNear } from "../src/checksums";
import { LINKS_BUDGET, MAX_LINKS, collectLinks } from "../src/links";
import { Mirror } from "../src/mirror";
import { LeaveAlone, worthTaking } from "../src/takeover";
import { readTitle, withoutSiteName } from "../src/title";

const MiB = 1024 * 1024;

test("which browser downloads are worth taking over", () => {
  const cases: [string, number, boolean][] = [
    ["data.unknownext", 12 * MiB, true],
    ["report.docx", 2 * MiB, false],
    ["Setup.EXE", 1000, true],
    ["song.flac", 0, true],
    ["notes.txt", 10 * MiB, true],
    ["notes.txt", 10 * MiB - 1, false],
    ["noext", 0, false],
  ];
  for (const [name, size, want] of cases) assert.equal(worthTaking(name, size), want, `${name} ${size}`);
});

test("downloads left to the browser: skip key, its grace, own, handed back, posted forms", () => {
  const l = new LeaveAlone();
  const d = { id: 1, url: "http://127.0.0.1/f.zip" };
  assert.equal(l.leaves(d, 0), false);
  l.skipKey(true, 1000);
  assert.equal(l.leaves(d, 1000), true);
  l.skipKey(false, 2000);
  assert.equal(l.leaves(d, 6999), true);
  assert.equal(l.leaves(d, 7000), false);
  l.handBack(d.url, 10000);
  assert.equal(l.leaves(d, 69999), true);
  assert.equal(l.leaves(d, 70000), false);
  l.formPosted("http://127.0.0.1/export", 100000);
  assert.equal(l.leaves({ id: 2, url: "http://127.0.0.1/x", finalUrl: "http://127.0.0.1/export" }, 150000), true);
  l.ours(3);
  assert.equal(l.leaves({ id: 3, url: "http://127.0.0.1/y" }, 0), true);
});

test("the title reader makes series episodes, films and plain titles", () => {
  const ld = (o: object) => [o];
  const cases: [string, Parameters<typeof readTitle>[0], string][] = [
    ["structured episode", { title: "Watch now | Site", structured: ld({ "@type": "TVEpisode", name: "The Pilot", episodeNumber: 1, partOfSeason: { "@type": "TVSeason", seasonNumber: "2" }, partOfSeries: { "@type": "TVSeries", name: "Great Show" } }) }, "Great Show S02E01 - The Pilot"],
    ["numbers from the title", { title: "Great Show S3E4", structured: ld({ "@type": "TVSeries", name: "Great Show" }) }, "Great Show S03E04"],
    ["1x02 form", { title: "Great Show 1x02 stream", structured: ld({ "@type": "TVSeries", name: "Great Show" }) }, "Great Show S01E02"],
    ["numbers in the path", { title: "x", url: "http://127.0.0.1/show/season-2/episode-10", structured: ld({ "@type": "TVSeries", name: "Show" }) }, "Show S02E10"],
    ["query values", { title: "x", url: "http://127.0.0.1/watch?season=1&episode=7", structured: ld({ "@type": "TVSeries", name: "Show" }) }, "Show S01E07"],
    ["film with year", { title: "x", structured: ld({ "@type": "Movie", name: "Big Film", datePublished: "1999-05-01" }) }, "Big Film (1999)"],
    ["share title kept when it shares a word", { title: "Cats: the video", shareTitle: "Cats in boxes" }, "Cats in boxes"],
    ["share title left out otherwise", { title: "Cats: the video", shareTitle: "Welcome" }, "Cats the video"],
    ["bad characters", { title: 'A/B: "C"?' }, "A B C"],
  ];
  for (const [name, facts, want] of cases) assert.equal(readTitle(facts), want, name);
  assert.equal(withoutSiteName("Nice Clip - MySite"), "Nice Clip");
  assert.equal(withoutSiteName("Nice Clip | A very long site name that goes beyond forty characters"), "Nice Clip | A very long site name that goes beyond forty characters");
});

test("the checksum beside a link", () => {
  const sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const md5 = "5d41402abc4b2a76b9719d911017c592";
  const url = "http://127.0.0.1/files/tool.zip";
  const cases: [string, string, string][] = [
    ["labelled", `tool.zip SHA-256: ${sha}`, `sha256: ${sha}`],
    ["longest of two lengths", `MD5 ${md5} sha256 ${sha}`, `sha256: ${sha}`],
    ["two different of the longest length", `${sha} ${sha.replace(/9/g, "8")}`, ""],
    ["bare", `checksum ${md5}`, md5],
    ["all digits is no checksum", "12345678901234567890123456789012", ""],
    ["part of the address", `see ${url}`, ""],
  ];
  for (const [name, text, want] of cases) assert.equal(checksumIn(text, url), want, name);
  assert.equal(checksumIn(`x ${"a1".repeat(16)}`, `http://127.0.0.1/${"a1".repeat(16)}/f.zip`), "");
  // Texts over 4000 characters are passed over for the next.
  assert.equal(checksumNear([`${md5} ${"x".repeat(4000)}`, `sha1 ${"ab12".repeat(10)}`], url), `sha1: ${"ab12".repeat(10)}`);
});

test("checksum files: those naming the file first, at most four", () => {
  const links = [
    "http://127.0.0.1/a/SHA256SUMS", "http://127.0.0.1/a/other.zip.sha256", "http://127.0.0.1/a/tool.zip.md5",
    "http://127.0.0.1/a/page.html", "http://127.0.0.1/a/checksums.txt", "http://127.0.0.1/a/x.sha512sum",
    "http://127.0.0.1/a/tool.zip.sha1",
  ];
  assert.deepEqual(checksumFiles(links, "tool.zip"), [
    "http://127.0.0.1/a/tool.zip.md5", "http://127.0.0.1/a/tool.zip.sha1", "http://127.0.0.1/a/SHA256SUMS",
    "http://127.0.0.1/a/other.zip.sha256",
  ]);
});

test("links stay under the line limit: first mentions, web addresses, texts cut", () => {
  const raw = [
    { url: "http://127.0.0.1/a", text: "  first \n  text ", name: "" },
    { url: "http://127.0.0.1/a", text: "again", name: "" },
    { url: "javascript:alert(1)", text: "x", name: "" },
    { url: "http://127.0.0.1/b", text: "y".repeat(500), name: "b.zip" },
  ];
  const got = collectLinks(raw);
  assert.deepEqual(got.map((l) => l.url), ["http://127.0.0.1/a", "http://127.0.0.1/b"]);
  assert.equal(got[0].text, "first text");
  assert.equal(got[1].text.length, 200);
  const many = Array.from({ length: 6000 }, (_, i) => ({ url: `http://127.0.0.1/${i}`, text: "t", name: "" }));
  assert.equal(collectLinks(many).length, MAX_LINKS);
  const long = Array.from({ length: 5000 }, (_, i) => ({ url: `http://127.0.0.1/${i}/${"p".repeat(1500)}`, text: "z".repeat(200), name: "n".repeat(200) }));
  const fitted = collectLinks(long);
  assert.ok(fitted.length < 5000 && fitted.length > 0);
  assert.ok(JSON.stringify(fitted).length <= LINKS_BUDGET + fitted.length);
});

test("the download mirror follows the broadcasts", () => {
  const m = new Mirror();
  const d = (id: string, status = "queued") => ({ id, status } as any);
  m.subscribed({ downloads: [d("a"), d("b")], extension_build: "abc", config: { skip_key: "Shift", captions: { how: "embed", language: "en" } } });
  assert.equal(m.skipKey, "Shift");
  assert.equal(m.appBuild, "abc");
  m.apply({ type: "added", download: d("b", "downloading") });
  assert.deepEqual(m.downloads.map((x) => x.id), ["b", "a"]);
  assert.equal(m.badgeColor(), "#2e7d32");
  m.apply({ type: "update", download: d("c", "done") });
  m.apply({ type: "update", download: d("b", "done") });
  assert.deepEqual(m.downloads.map((x) => `${x.id}:${x.status}`), ["c:done", "b:done", "a:queued"]);
  assert.equal(m.badgeColor(), "#ef6c00");
  m.apply({ type: "removed", id: "b" });
  assert.deepEqual(m.downloads.map((x) => x.id), ["c", "a"]);
  m.apply({ type: "config", config: { skip_key: "", captions: { how: "off", language: 5 } } });
  assert.equal(m.skipKey, "");
  assert.equal(m.captions?.language, "en");
});

import { listButton, listOutcome, showPage } from "../src/lists";

test("list buttons on music pages follow the address", () => {
  const cases: [string, string | null, boolean][] = [
    ["https://open.spotify.com/playlist/37i9dQZF1DXcBWIGoYBM5M", "Download playlist", true],
    ["https://open.spotify.com/intl-de/album/1ATL5GLyefJaxhQzSPVrLX", "Download album", true],
    ["https://open.spotify.com/track/4uLU6hMCjMI75M1A2tKUQC", "Download song", false],
    ["https://open.spotify.com/artist/0OdUWJ0sBjDrqHygGUXeCF", "Download top songs", true],
    ["https://open.spotify.com/collection/tracks", "Download Liked Songs", true],
    ["https://open.spotify.com/search", null, false],
    ["https://music.apple.com/us/album/x/1440857781", "Download album", true],
    ["https://music.apple.com/us/album/x/1440857781?i=1440857795", "Download song", false],
    ["https://music.apple.com/gb/playlist/x/pl.u-123", "Download playlist", true],
    ["http://127.0.0.1/playlist/1", null, false],
  ];
  for (const [url, label, follow] of cases) {
    const b = listButton(url);
    assert.equal(b?.label ?? null, label, url);
    if (b) assert.equal(b.follow, follow, url);
  }
  assert.equal(listOutcome(null), "Zorv found nothing to download here");
  assert.equal(listOutcome({ id: "x" }), "");
  assert.equal(listOutcome(null, "e".repeat(100)).length, 80);
});

test("show pages are told by their address", () => {
  const cases: [string, boolean][] = [
    ["https://tv.example/tv/1399", true],
    ["https://tv.example/watch/series/1399/2/5/", true],
    ["https://tv.example/show/1399?s=1&e=2", true],
    ["https://anime.example/the-show/ep-3-abc", true],
    ["https://tv.example/tv/1399/2", false],
    ["https://tv.example/movie/42", false],
    ["https://anime.example/The-Show/ep-3-abc", false],
    ["ftp://tv.example/tv/1399", false],
    ["not an address", false],
  ];
  for (const [url, want] of cases) assert.equal(showPage(url), want, url);
});
