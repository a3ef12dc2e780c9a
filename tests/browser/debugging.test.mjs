// The page's debugging tools in headless Chromium: exact bodies in their views, header
// tables, the filter, a detail pane that holds still, replay and compare, curl and HAR.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { promisify } from "node:util";
import zlib from "node:zlib";
import { WAIT, event, open, listTitles, waitForItems, waitForText, screenshot, recordingTarget } from "./harness.mjs";

const run = promisify(execFile);
const ALL_BYTES = Buffer.from(Array.from({ length: 256 }, (_, i) => i));

/** The bytes a hex view shows, read back from its offset/hex/ASCII lines. */
function parseHex(text) {
  const bytes = [];
  let expectedOffset = 0;
  for (const line of text.split("\n")) {
    const m = /^([0-9a-f]{8})  (.*?) \|.*\|$/.exec(line);
    assert.ok(m, `not a hex line: ${JSON.stringify(line)}`);
    assert.equal(parseInt(m[1], 16), expectedOffset);
    const row = m[2].trim().split(/\s+/).map((h) => parseInt(h, 16));
    bytes.push(...row);
    expectedOffset += row.length;
  }
  return bytes;
}

async function clickItem(page, title) {
  const titles = await listTitles(page);
  const i = titles.indexOf(title);
  assert.ok(i >= 0, `no list item ${title} in ${JSON.stringify(titles)}`);
  await page.click(`#list .item:nth-child(${i + 1})`);
}

async function download(page, selector) {
  const [dl] = await Promise.all([page.waitForEvent("download", { timeout: WAIT }), page.click(selector)]);
  return { name: dl.suggestedFilename(), bytes: readFileSync(await dl.path()) };
}

test("a body that is not UTF-8 opens in Hex with all 256 byte values; Download gives them exactly", async (t) => {
  const { page } = await open(t, {
    preload: [event("bin", { requestHeaders: { "content-type": "application/octet-stream" }, requestBodyBase64: ALL_BYTES.toString("base64") })],
  });
  await page.waitForSelector("#detail pre.req-body.hex", { timeout: WAIT });
  const hex = await page.textContent("#detail pre.req-body");
  assert.deepEqual(parseHex(hex), [...ALL_BYTES]);
  assert.equal(hex.split("\n")[2], "00000020  20 21 22 23 24 25 26 27  28 29 2a 2b 2c 2d 2e 2f  | !\"#$%&'()*+,-./|");
  assert.equal(await page.textContent("#detail .request-views button.active"), "Hex");
  assert.equal(await page.isDisabled("#detail .request-views button:has-text('Pretty')"), true);
  // Readable text next to it is the response, still shown as text.
  assert.equal(await page.textContent("#detail pre.res-body"), "ok");
  await screenshot(page, "hex-view.png");

  await page.click("#detail .request-views button:has-text('Text')");
  assert.match(await page.textContent("#detail pre.req-body"), /\ufffd/);

  const dl = await download(page, "#detail .section-head:has(h3:has-text('Request Body')) a.download");
  assert.equal(dl.name, "bin-request-body.bin");
  assert.deepEqual(dl.bytes, ALL_BYTES);
});

test("gzip and deflate bodies are shown decoded and labelled; Download keeps the sent bytes", async (t) => {
  const json = { order: 42, items: ["a", "b"], note: "ünïcode" };
  const plain = Buffer.from(JSON.stringify(json));
  const rows = [
    { id: "gz", coding: "gzip", sent: zlib.gzipSync(plain) },
    { id: "zlib", coding: "deflate", sent: zlib.deflateSync(plain) },
    { id: "raw", coding: "deflate", sent: zlib.deflateRawSync(plain) },
  ];
  const { page } = await open(t, {
    preload: rows.map((r) => event(r.id, {
      responseHeaders: { "content-type": "application/json", "content-encoding": r.coding },
      responseBodyBase64: r.sent.toString("base64"),
    })),
  });
  for (const r of rows) {
    await clickItem(page, `POST /hook/${r.id}`);
    await page.waitForFunction(() => document.querySelector("#detail .response-encoding").textContent !== "", null, { timeout: WAIT });
    assert.equal(await page.textContent("#detail .response-encoding"), `decoded from ${r.coding} (${r.sent.length} bytes sent)`, r.id);
    assert.equal(await page.textContent("#detail pre.res-body"), JSON.stringify(json, null, 2), r.id);
    if (r.id === "gz") await screenshot(page, "gzip-decoded.png");
    const dl = await download(page, "#detail .section-head:has(h3:has-text('Response Body')) a.download");
    assert.deepEqual(dl.bytes, r.sent, r.id);
  }
});

test("headers as tables (JSON on demand), form bodies as a table, long lines scroll in their box", async (t) => {
  const headers = { "content-type": "application/x-www-form-urlencoded", "x-signature": "t=1,v1=<abc>" };
  const longLine = "x".repeat(6000);
  const { page } = await open(t, {
    preload: [event("form", { requestHeaders: headers, requestBody: "a=1&b=hello+world&c=%26%3D&c=2", responseBody: longLine })],
  });
  const rows = (sel) => page.$$eval(`${sel} tr`, (trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)));
  assert.deepEqual(await rows("#detail table.req-headers-table"), Object.entries(headers));
  assert.deepEqual(await rows("#detail table.res-headers-table"), [["content-type", "text/plain"]]);
  assert.deepEqual(await rows("#detail table.req-body"), [["a", "1"], ["b", "hello world"], ["c", "&="], ["c", "2"]]);
  await page.click("#detail .request-views button:has-text('Text')");
  assert.equal(await page.textContent("#detail pre.req-body"), "a=1&b=hello+world&c=%26%3D&c=2");

  const widths = await page.evaluate(() => {
    const pre = document.querySelector("#detail pre.res-body");
    const detail = document.getElementById("detail");
    return { pre: pre.scrollWidth > pre.clientWidth, detail: detail.scrollWidth <= detail.clientWidth };
  });
  assert.deepEqual(widths, { pre: true, detail: true });
  await screenshot(page, "headers-and-form.png");

  await page.click("#detail .section-head:has(h3:has-text('Request Headers')) button:has-text('JSON')");
  assert.equal(await page.isVisible("#detail pre.req-headers"), true);
  assert.equal(await page.isVisible("#detail table.req-headers-table"), false);
  assert.equal(await page.textContent("#detail pre.req-headers"), JSON.stringify(headers, null, 2));
});

test("a truncated answer and a replay are marked in the list and the detail", async (t) => {
  const { page } = await open(t, {
    preload: [
      event("cut", { responseTruncated: true }),
      event("again", { replayOf: "cut" }),
    ],
  });
  const tags = () => page.$$eval("#list .item", (items) => items.map((i) => [...i.querySelectorAll(".tag")].map((e) => e.textContent)));
  assert.deepEqual(await tags(), [["replay"], ["truncated"]]);
  assert.equal(await page.textContent("#detail .replay-of"), "Replay of cut");
  assert.equal(await page.isVisible("#detail button.compare-original"), true);
  assert.equal(await page.isVisible("#detail .truncated"), false);
  await page.click("#list .item:nth-child(2)");
  assert.equal(await page.textContent("#detail .truncated"), "The local answer's body was cut at the forwarder's limit.");
  assert.equal(await page.isVisible("#detail button.compare-original"), false);
});

test("the counter gives what the server keeps while the page lists all it saw", async (t) => {
  const { srv, page } = await open(t, { args: ["--generate", "251"] });
  await waitForItems(page, 250);
  await waitForText(page, "#count", "250 of 250 kept");
  for (const id of ["x1", "x2"]) await srv.record(event(id));
  await waitForItems(page, 252);
  await waitForText(page, "#count", "250 of 250 kept");
  assert.match(await page.textContent("#bytes"), /^ · [\d.]+ KiB of 256 MiB$/);
  const cleared = page.waitForResponse((r) => r.url().endsWith("/api/clear"));
  await page.click("#clear");
  await cleared;
  await waitForText(page, "#count", "0 of 250 kept");
});

test("the filter matches method, path and query, status and body text, on the list and the live stream", async (t) => {
  const preload = [
    event("a", { method: "POST", path: "/orders", queryString: "attempt=2", responseStatus: 404 }),
    event("b", { method: "PUT", path: "/refunds", responseStatus: 502, requestBody: `{"reason":"Duplicate charge"}` }),
    event("c", { method: "GET", path: "/orders/404", responseStatus: 200, responseBody: "fine" }),
    event("d", { method: "DELETE", path: "/orders", responseStatus: 503 }),
  ];
  const { srv, page } = await open(t, { preload });
  const cases = [
    ["404", ["a"]],
    ["5xx", ["d", "b"]],
    ["post", ["a"]],
    ["/orders", ["d", "c", "a"]],
    ["attempt=2", ["a"]],
    ["duplicate", ["b"]],
    ["FINE", ["c"]],
    ["/orders 5xx", ["d"]],
    ["nothing-like-this", []],
  ];
  for (const [filter, ids] of cases) {
    await page.fill("#filter", filter);
    const titleOf = (id) => { const e = preload.find((p) => p.id === id); return `${e.method} ${e.path}${e.queryString ? "?" + e.queryString : ""}`; };
    assert.deepEqual(await listTitles(page), ids.map(titleOf), filter);
    assert.equal(await page.textContent("#matches"), `${ids.length} shown`, filter);
  }
  assert.equal(await page.textContent("#list"), "No requests match the filter.");
  await waitForText(page, "#count", "4 of 250 kept");

  await page.fill("#filter", "5xx");
  await srv.record(event("live-ok", { responseStatus: 200 }));
  await srv.record(event("live-bad", { responseStatus: 500 }));
  await waitForItems(page, 3); // the stream keeps its order: live-ok has come too
  await waitForText(page, "#count", "6 of 250 kept");
  assert.deepEqual(await listTitles(page), ["POST /hook/live-bad", "DELETE /orders", "PUT /refunds"]);
  await screenshot(page, "filter.png");
  await page.fill("#filter", "");
  await waitForItems(page, 6);
  assert.equal(await page.isVisible("#matches"), false);
});

test("the detail pane keeps its scroll position and a text selection while events arrive", async (t) => {
  const big = JSON.stringify(Object.fromEntries(Array.from({ length: 200 }, (_, i) => [`key${i}`, `value ${i}`])));
  const { srv, page } = await open(t, { preload: [event("long", { requestBody: big, responseBody: big })] });
  await page.waitForSelector("#detail pre.res-body");
  const before = await page.evaluate(() => {
    const pre = document.querySelector("#detail pre.req-body");
    window.__pre = pre;
    const range = document.createRange();
    range.setStart(pre.firstChild, 10);
    range.setEnd(pre.firstChild, 60);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    document.getElementById("detail").scrollTop = 900;
    return { selection: getSelection().toString(), scroll: document.getElementById("detail").scrollTop };
  });
  assert.ok(before.selection.length === 50 && before.scroll > 0);
  for (const id of ["n1", "n2", "n3"]) await srv.record(event(id));
  await waitForItems(page, 4);
  const after = await page.evaluate(() => ({
    selection: getSelection().toString(),
    scroll: document.getElementById("detail").scrollTop,
    sameNode: document.querySelector("#detail pre.req-body") === window.__pre,
  }));
  assert.deepEqual(after, { ...before, sameNode: true });
  await waitForText(page, "#count", "4 of 250 kept");
});

test("Replay and Edit and replay reach the local target; a replay compares with its original", async (t) => {
  const target = await recordingTarget(t, (n) => ({
    status: n === 1 ? 201 : 200,
    headers: { "content-type": "application/json", "x-run": String(n) },
    body: JSON.stringify({ ok: true, run: n }, null, 1),
  }));
  const original = event("orig", {
    path: "/orders",
    queryString: "id=7",
    requestHeaders: { "content-type": "application/octet-stream", "x-sig": "abc" },
    requestBodyBase64: ALL_BYTES.toString("base64"),
    responseHeaders: { "content-type": "application/json", "x-run": "0" },
    responseBody: JSON.stringify({ ok: true, run: 0 }, null, 1),
  });
  const { srv, page } = await open(t, { args: ["--local-target", target.url], preload: [original] });

  await page.click("#detail button.replay");
  await waitForItems(page, 2);
  await page.waitForSelector("#detail .replay-of", { timeout: WAIT });
  assert.equal(await page.textContent("#detail .replay-of"), "Replay of orig");
  assert.equal(await page.textContent("#list .item.selected .tag"), "replay");
  assert.equal(target.seen.length, 1);
  const first = target.seen[0];
  assert.deepEqual([first.method, first.target, first.headers["x-sig"], first.headers["content-type"]],
    ["POST", "/orders?id=7", "abc", "application/octet-stream"]);
  assert.deepEqual(first.body, ALL_BYTES);

  await page.click("#detail button.compare-original");
  await page.waitForSelector("#detail .compare table.cmp-res-headers", { timeout: WAIT });
  const marked = (sel) => page.$$eval(`#detail ${sel}`, (els) => els.map((e) => [e.textContent, e.classList.contains("diff")]));
  const statuses = await page.$$eval("#detail .cmp-status-orig tr, #detail .cmp-status-replay tr",
    (els) => els.map((e) => [e.children[1].textContent.split(" · ")[0], e.classList.contains("diff")]));
  assert.deepEqual(statuses, [["200", true], ["201", true]]);
  const resHeaders = await page.$$eval("#detail .cmp-res-headers tbody tr",
    (els) => els.map((e) => [...e.children].map((c) => c.textContent).concat(e.classList.contains("diff"))));
  assert.deepEqual(resHeaders.find((r) => r[0] === "x-run"), ["x-run", "0", "1", true]);
  assert.deepEqual(resHeaders.find((r) => r[0] === "content-type"), ["content-type", "application/json", "application/json", false]);
  assert.deepEqual(await marked(".cmp-res-body-replay span"), [["{", false], ['  "ok": true,', false], ['  "run": 1', true], ["}", false]]);
  assert.deepEqual((await marked(".cmp-req-body-orig span")).every(([, d]) => !d), true);
  await page.$eval("#detail .cmp-res-headers", (e) => e.scrollIntoView());
  await screenshot(page, "compare.png");

  await page.click("#list .item:nth-child(2)"); // the original, below its replay
  assert.equal(await page.isVisible("#detail .replay-of"), false);
  await page.click("#detail button.edit-replay");
  await page.waitForFunction(() => document.querySelector("#detail .edit-body").value !== "", null, { timeout: WAIT });
  assert.equal(await page.inputValue("#detail .edit-body"), ALL_BYTES.toString("base64"));
  await page.fill("#detail .edit-method", "PUT");
  await page.fill("#detail .edit-target", "/changed?x=1&y=%20");
  await page.fill("#detail .edit-headers", "Content-Type: text/plain\nX-Edit: yes");
  await page.fill("#detail .edit-body", Buffer.from("hello\n").toString("base64"));
  await screenshot(page, "edit-and-replay.png");
  await page.click("#detail .editor button.send");
  await waitForItems(page, 3);
  await page.waitForFunction(() => document.querySelector("#detail h2").textContent === "PUT /changed?x=1&y=%20", null, { timeout: WAIT });
  const second = target.seen[1];
  assert.deepEqual([second.method, second.target, second.headers["x-edit"], second.headers["content-type"], second.headers["x-sig"]],
    ["PUT", "/changed?x=1&y=%20", "yes", "text/plain", undefined]);
  assert.deepEqual(second.body, Buffer.from("hello\n"));

  // The stream delivers both replays as well: each is listed once.
  await srv.record(event("after"));
  await waitForItems(page, 4);
});

test("Copy as curl reproduces the request exactly against the local target, as the forwarder sends it", async (t) => {
  const target = await recordingTarget(t);
  const cases = [
    { id: "binary", method: "POST", body: ALL_BYTES, headers: { "content-type": "application/octet-stream", "x-signature": "t=1,v1='q'" } },
    { id: "text", method: "PATCH", body: Buffer.from(`it's "quoted"\n$HOME \`x\` {"a":1}\n`), headers: { "content-type": "text/plain", "user-agent": "Sender/1.0", "x-empty": "" } },
    { id: "at-sign", method: "PUT", body: Buffer.from("@/etc/hostname"), headers: { "content-type": "text/plain" } },
    { id: "empty-post", method: "POST", body: Buffer.alloc(0), headers: { accept: "application/json" } },
    { id: "get", method: "GET", body: Buffer.alloc(0), headers: {} },
  ];
  const { page } = await open(t, {
    clipboard: true,
    args: ["--local-target", target.url + "/base/"],
    preload: cases.map((c) => event(c.id, {
      method: c.method, path: `/hooks/${c.id}/é x`, queryString: "x=[1]&y={2}&z=%41",
      requestHeaders: { ...c.headers, host: "public.example", "content-length": "999", connection: "close" },
      requestBodyBase64: c.body.toString("base64"),
    })),
  });
  for (const c of cases) {
    await clickItem(page, `${c.method} /hooks/${c.id}/é x?x=[1]&y={2}&z=%41`);
    await page.click("#detail button.copy-curl");
    await page.waitForSelector("#detail pre.curl", { timeout: WAIT });
    const shown = await page.textContent("#detail pre.curl");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown, c.id);
    if (c.id === "binary") {
      assert.match(shown, /\| base64 -d \| curl .* --data-binary @-$/);
      await screenshot(page, "copy-as-curl.png");
    }
    await run("sh", ["-c", shown], { timeout: WAIT });
    const got = target.seen.at(-1);
    assert.equal(got.method, c.method, c.id);
    // Escaped as the forwarder escapes what a URL cannot carry raw.
    assert.equal(got.target, `/base/hooks/${c.id}/%C3%A9%20x?x=[1]&y=%7B2%7D&z=%41`, c.id);
    assert.deepEqual(got.body, c.body, c.id);
    const names = [];
    for (let i = 0; i < got.rawHeaders.length; i += 2) names.push(got.rawHeaders[i].toLowerCase());
    const expected = Object.keys(c.headers).concat("host");
    if (c.method !== "GET") expected.push("content-length");
    assert.deepEqual(names.sort(), expected.sort(), c.id);
    for (const [k, v] of Object.entries(c.headers)) assert.equal(got.headers[k], v, `${c.id} ${k}`);
    assert.equal(got.headers.host, new URL(target.url).host, c.id);

    // The forwarder, asked through Replay, sends the very same request.
    await page.click("#detail button.replay");
    await page.waitForFunction((n) => document.querySelectorAll("#list .item").length === n, cases.length + cases.indexOf(c) + 1, { timeout: WAIT });
    const replayed = target.seen.at(-1);
    assert.notEqual(replayed, got, c.id);
    const shape = (r) => ({ method: r.method, target: r.target, headers: r.headers, body: r.body });
    assert.deepEqual(shape(replayed), shape(got), c.id);
  }
});

test("Download HAR saves the kept events with their exact bodies", async (t) => {
  const { page } = await open(t, {
    preload: [
      event("first", { path: "/a", queryString: "q=1", requestBody: `{"text":"héllo"}` }),
      event("second", { path: "/b", requestBodyBase64: ALL_BYTES.toString("base64"), responseStatus: 302 }),
    ],
  });
  const dl = await download(page, "#har");
  assert.equal(dl.name, "tarn-inspector.har");
  const har = JSON.parse(dl.bytes.toString("utf8"));
  assert.equal(har.log.version, "1.2");
  const entries = har.log.entries;
  assert.deepEqual(entries.map((e) => [e.request.method, new URL(e.request.url).pathname, e.response.status]),
    [["POST", "/a", 200], ["POST", "/b", 302]]);
  const body = (post) => (post.encoding === "base64" ? Buffer.from(post.text, "base64") : Buffer.from(post.text, "utf8"));
  assert.deepEqual(body(entries[0].request.postData), Buffer.from(`{"text":"héllo"}`));
  assert.deepEqual(body(entries[1].request.postData), ALL_BYTES);
});
