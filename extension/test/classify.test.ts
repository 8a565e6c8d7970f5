import assert from "node:assert/strict";
import { test } from "node:test";
import { classify, dispositionName, meaningfulName } from "../src/classify";
import { readManifest, isoDuration } from "../src/manifest";

const KiB = 1024;

function answer(url: string, type: string, headers: Record<string, string> = {}, status = 200, resource = "media") {
  return { url, status, type: resource, headers: { "content-type": type, ...headers } };
}

test("answers are classified as streams, media files, captions, possible manifests or nothing", () => {
  const big = { "content-length": String(5 * 1024 * KiB) };
  const cases: [string, ReturnType<typeof answer>, string | null, boolean][] = [
    // [name, answer, media, sniff]
    ["hls by type", answer("http://127.0.0.1/a/x", "application/vnd.apple.mpegurl"), "hls", true],
    ["hls by path", answer("http://127.0.0.1/a/index.m3u8", ""), "hls", true],
    ["hls in query", answer("http://127.0.0.1/play?f=x.m3u8", "text/plain"), "hls", true],
    ["dash by type", answer("http://127.0.0.1/m", "application/dash+xml"), "dash", true],
    ["dash by path", answer("http://127.0.0.1/m/stream.mpd", ""), "dash", true],
    ["video by type", answer("http://127.0.0.1/v/clip", "video/mp4", big), "video", false],
    ["sound by extension, vague type", answer("http://127.0.0.1/s/song.mp3", "application/octet-stream", big), "audio", false],
    ["vague type, unknown extension", answer("http://127.0.0.1/s/song.bin", "application/octet-stream", big), null, false],
    ["mpeg-ts is a piece", answer("http://127.0.0.1/v/a", "video/mp2t", big), null, false],
    ["fragment path", answer("http://127.0.0.1/v/seg-12.m4s", "video/mp4", big), null, false],
    ["named fragment", answer("http://127.0.0.1/v/segment_3.mp4", "video/mp4", big), null, false],
    ["init piece", answer("http://127.0.0.1/v/init.mp4", "video/mp4", big), null, false],
    ["byte range query", answer("http://127.0.0.1/v/film.mp4?range=0-1000", "video/mp4", big), null, false],
    ["150 KiB is too small", answer("http://127.0.0.1/v/film.mp4", "video/mp4", { "content-length": String(150 * KiB) }), null, false],
    ["unknown size is kept", answer("http://127.0.0.1/v/film.mp4", "video/mp4"), "video", false],
    ["partial answer size from content-range", answer("http://127.0.0.1/v/film.webm", "video/webm", { "content-range": "bytes 0-99/9000000" }, 206), "video", false],
    ["failed answer", answer("http://127.0.0.1/a/index.m3u8", "", {}, 404), null, false],
    ["advertising host", answer("http://ad.doubleclick.net/v.m3u8", ""), null, false],
    ["not http", answer("blob:http://127.0.0.1/x", "video/mp4"), null, false],
    ["vtt captions", answer("http://127.0.0.1/c/en.vtt", "text/vtt", { "content-length": "4000" }, 200, "xmlhttprequest"), "subtitles", false],
    ["captions too small", answer("http://127.0.0.1/c/en.vtt", "text/vtt", { "content-length": "100" }, 200, "xmlhttprequest"), null, false],
    ["caption piece", answer("http://127.0.0.1/c/seg-4.vtt", "text/vtt", {}, 200, "xmlhttprequest"), null, false],
    ["captions path with language", answer("http://127.0.0.1/api/captions?lang=de", "application/json", {}, 200, "xmlhttprequest"), "subtitles", false],
    ["a web page is no caption", answer("http://127.0.0.1/c/en.srt", "text/html", {}, 200, "xmlhttprequest"), null, false],
    ["script-made vague answer is sniffed", answer("http://127.0.0.1/api/source", "text/plain", {}, 200, "xmlhttprequest"), null, true],
    ["script-made asset is not", answer("http://127.0.0.1/app.js", "", {}, 200, "xmlhttprequest"), null, false],
    ["script-made over 1 MiB is not", answer("http://127.0.0.1/api/blob", "", { "content-length": String(2 * 1024 * KiB) }, 200, "xmlhttprequest"), null, false],
    ["script-made json is not", answer("http://127.0.0.1/api/x", "application/json", {}, 200, "xmlhttprequest"), null, false],
  ];
  for (const [name, a, media, sniff] of cases) {
    const c = classify(a);
    assert.equal(c?.media ?? null, media, name);
    assert.equal(c?.sniff ?? false, sniff, name);
  }
});

test("caption addresses of the big video site are asked as SRT", () => {
  const c = classify(answer("https://www.youtube.com/api/timedtext?v=x&lang=en&fmt=json3", "application/json", {}, 200, "xmlhttprequest"));
  assert.equal(c?.media, "subtitles");
  assert.equal(new URL(c!.url).searchParams.get("fmt"), "srt");
});

test("media file names come from Content-Disposition or a meaningful last part", () => {
  const named = (url: string, h: Record<string, string> = {}) =>
    classify(answer(url, "video/mp4", h))?.filename ?? "";
  assert.equal(named("http://127.0.0.1/v/x", { "content-disposition": 'attachment; filename="My Film.mp4"' }), "My Film.mp4");
  assert.equal(dispositionName("attachment; filename*=UTF-8''R%C3%A9sum%C3%A9.mp4"), "Résumé.mp4");
  assert.equal(named("http://127.0.0.1/v/Holiday%20Trip.mp4"), "Holiday Trip.mp4");
  for (const bad of ["video.mp4", "master.mp4", "1234567.mp4", "ab.mp4", "9f86d081884c7d659a2feaa0c55ad015.mp4", "aZ3kQ9xP2mL7vB4nR8tY.mp4", "a1b22c333.mp4"]) {
    assert.equal(meaningfulName(bad), false, bad);
  }
  for (const good of ["holiday-2019.mp4", "Concert_Live.webm", "Über uns.mp3"]) assert.equal(meaningfulName(good), true, good);
});

test("sniffed manifests tell their kind, length and whether they are live", () => {
  const seg = (name: string, n: number, d = 6) =>
    Array.from({ length: n }, (_, i) => `#EXTINF:${d},\n${name}${i}${name === "a" ? ".aac" : name === "c" ? ".vtt" : ".ts"}`).join("\n");
  const cases: [string, string, string, object | null][] = [
    ["hls", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n", "master", { duration: 0, live: false }],
    ["hls", `#EXTM3U\n${seg("s", 10, 6.2)}\n#EXT-X-ENDLIST\n`, "media", { duration: 62, live: false }],
    ["hls", `#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n${seg("a", 3)}\n`, "audio", { live: false }],
    ["hls", `#EXTM3U\n${seg("c", 4)}\n#EXT-X-ENDLIST`, "subtitles", {}],
    ["hls", `#EXTM3U\n${seg("s", 3)}\n`, "media", { live: true }],
    ["dash", '<MPD type="static" mediaPresentationDuration="PT1H2M3.6S">', "dash", { duration: 3724, live: false }],
    ["dash", '<MPD type="dynamic">', "dash", { live: true }],
  ];
  for (const [kind, text, type, want] of cases) {
    const info = readManifest(kind, text);
    assert.equal(info?.type, type, text);
    for (const [k, v] of Object.entries(want ?? {})) assert.equal((info as any)[k], v, `${text} ${k}`);
  }
  assert.equal(readManifest("mp4", "x"), null);
  assert.equal(isoDuration("PT90S"), 90);
  assert.equal(isoDuration("nonsense"), 0);
});
