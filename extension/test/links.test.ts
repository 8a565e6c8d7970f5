import assert from "node:assert/strict";
import { test } from "node:test";
import { collectLinks, fitLinksRequest, REQUEST_LIMIT, wireSize, type FoundLink } from "../src/links";

// A page of 60,000 links whose addresses carry many "&": each one grows on the desktop's line.
function bigPage(n: number): FoundLink[] {
  const out: FoundLink[] = [];
  for (let i = 0; i < n; i++) {
    out.push({ url: `http://127.0.0.1/p/${i}?a=1&b=2&c=3&d=4&e=5&f=6&g=<${i}>`, text: `Link & more <${i}>`.repeat(8), name: "" });
  }
  return out;
}

test("a links request of a huge page fits the desktop's line once the helper has escaped it", () => {
  const links = collectLinks(bigPage(60000));
  assert.ok(links.length > 1000);
  const cookies = Array.from({ length: 200 }, (_, i) => ({ name: `c${i}`, value: "v&".repeat(2000), domain: "127.0.0.1" }));
  const request = fitLinksRequest({ type: "links", page: "http://127.0.0.1/", title: "t", source: "page", links, cookies });
  assert.ok(wireSize(request) <= REQUEST_LIMIT, `${wireSize(request)} bytes`);
  assert.ok(request.links.length > 100 && request.links.length < links.length);
  assert.deepEqual(request.links[0], links[0]);
});

test("wireSize counts the helper's escapes", () => {
  assert.equal(wireSize("a"), 3);
  assert.equal(wireSize("<&>"), 2 + 18);
  assert.equal(wireSize("\u2028"), 2 + 6);
  assert.equal(wireSize("é"), 2 + 2);
});

test("a request that fits is sent as it is", () => {
  const request = { type: "links", links: collectLinks([{ url: "http://127.0.0.1/a", text: "a", name: "" }]) };
  assert.equal(fitLinksRequest(request), request);
});
