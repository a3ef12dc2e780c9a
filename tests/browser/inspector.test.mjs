// The inspector page in headless Chromium, against tarn-inspector-preview on 127.0.0.1:
// the page's layout, texts, colours, list and detail behaviour.

import { test } from "node:test";
import assert from "node:assert/strict";
import {
  WAIT, SUCCESS, FAILURE, REDIRECT, event, open, detailTitle, listTitles, selectedTitle, waitForItems, screenshot,
} from "./harness.mjs";

test("layout, texts and metadata badge", async (t) => {
  const { page } = await open(t);
  assert.equal(await page.title(), "Tarn Local Tunnel Inspector");
  assert.equal(await page.textContent("#list"), "No requests captured yet.");
  assert.equal(await page.textContent("#detail"), "Waiting for incoming tunnel requests…");
  assert.equal(await page.textContent("#meta"), "grpc · https://preview.tarn.test");
  const box = await page.evaluate(() => ({
    header: document.querySelector("header").getBoundingClientRect().height,
    list: document.getElementById("list").getBoundingClientRect().width,
    listHeight: document.getElementById("list").getBoundingClientRect().height,
    bg: getComputedStyle(document.body).backgroundColor,
    html: document.documentElement.lang,
    scheme: getComputedStyle(document.documentElement).colorScheme,
  }));
  assert.deepEqual(box, { header: 57, list: 360, listHeight: 800 - 57, bg: "rgb(9, 9, 11)", html: "en", scheme: "dark" });
});

test("without a public URL the badge keeps Connecting…", async (t) => {
  const { page } = await open(t, { args: ["--no-meta"] });
  assert.equal(await page.textContent("#meta"), "Connecting…");
});

test("the first streamed event is selected and shown at once", async (t) => {
  const { srv, page } = await open(t);
  await srv.record(event("first"));
  await waitForItems(page, 1);
  assert.equal(await selectedTitle(page), "POST /hook/first");
  assert.equal(await detailTitle(page), "POST /hook/first");
  assert.equal(await page.textContent("#detail .status-line"), "Status: 200 · Latency: 3 ms");
});

test("snapshot newest first, then the selection stays while newer events arrive", async (t) => {
  const { srv, page } = await open(t, { preload: [event("a"), event("b")] });
  assert.deepEqual(await listTitles(page), ["POST /hook/b", "POST /hook/a"]);
  assert.equal(await detailTitle(page), "POST /hook/b");

  await page.click("#list .item:nth-child(2)");
  assert.equal(await detailTitle(page), "POST /hook/a");
  await srv.record(event("c"));
  await srv.record(event("d"));
  await waitForItems(page, 4);
  assert.deepEqual(await listTitles(page), ["POST /hook/d", "POST /hook/c", "POST /hook/b", "POST /hook/a"]);
  assert.equal(await selectedTitle(page), "POST /hook/a");
  assert.equal(await detailTitle(page), "POST /hook/a");
});

test("markup in events is shown as text and ids with quotes still select", async (t) => {
  const hostile = {
    id: `x" onclick="window.__pwned=1" data-a='`,
    method: "POST",
    path: `/<img src=x onerror="window.__pwned=2">`,
    queryString: `a=<b>&c="d"`,
    requestHeaders: { "x-<i>": `<script>window.__pwned=3</script>` },
    requestBody: `<b>bold</b> & "quotes" </pre><script>window.__pwned=4</script>`,
    responseBody: `<iframe src="javascript:window.__pwned=5"></iframe>`,
    signatureStatus: `<u>valid</u>`,
  };
  const { srv, page } = await open(t);
  await srv.record(event("plain"));
  await srv.record(event(hostile.id, hostile));
  await srv.record(event(`y'"><b>`, { path: "/other" }));
  await waitForItems(page, 3);

  await page.click("#list .item:nth-child(2)");
  assert.equal(await detailTitle(page), `POST ${hostile.path}?${hostile.queryString}`);
  assert.equal(await page.textContent("#detail pre.req-body"), hostile.requestBody);
  assert.equal(await page.textContent("#detail pre.res-body"), hostile.responseBody);
  assert.equal(await page.textContent("#detail pre.req-headers"), JSON.stringify(hostile.requestHeaders, null, 2));
  assert.match(await page.textContent("#detail .status-line"), / · Signature: <u>valid<\/u>$/);
  assert.equal(await selectedTitle(page), `POST ${hostile.path}?${hostile.queryString}`);

  await page.click("#list .item:nth-child(1)");
  assert.equal(await detailTitle(page), "POST /other");
  await page.click("#list .item:nth-child(3)");
  assert.equal(await detailTitle(page), "POST /hook/plain");

  const injected = await page.evaluate(() => ({
    pwned: window.__pwned,
    elements: document.querySelectorAll("#list img, #list script, #list i, #detail img, #detail script, #detail iframe, #detail u, #detail i").length,
    items: document.querySelectorAll("#list .item").length,
    clear: document.getElementById("clear").textContent,
  }));
  assert.deepEqual(injected, { pwned: undefined, elements: 0, items: 3, clear: "Clear" });
});

test("query string after ?, none without one", async (t) => {
  const { srv, page } = await open(t);
  await srv.record(event("q", { method: "GET", path: "/search", queryString: "a=1&b=2" }));
  await waitForItems(page, 1);
  assert.equal(await detailTitle(page), "GET /search?a=1&b=2");
  await srv.record(event("noq", { method: "GET", path: "/search" }));
  await waitForItems(page, 2);
  await page.click("#list .item:nth-child(1)");
  assert.equal(await detailTitle(page), "GET /search");
});

test("status colours: 200 to 299 succeed, 3xx redirect, the rest fail", async (t) => {
  const rows = [[200, SUCCESS], [299, SUCCESS], [199, FAILURE], [300, REDIRECT], [399, REDIRECT], [404, FAILURE], [502, FAILURE]];
  const { srv, page } = await open(t);
  for (const [status] of rows) await srv.record(event(`s${status}`, { responseStatus: status, latencyMs: 12 }));
  await waitForItems(page, rows.length);
  const shown = await page.$$eval("#list .item .res", (els) =>
    els.map((e) => [e.textContent, getComputedStyle(e).color]));
  const expected = rows.map(([status, colour]) => [`${status} · 12ms`, colour]).reverse();
  assert.deepEqual(shown, expected);
});

test("Clear empties the list and keeps the detail until a new event", async (t) => {
  const { srv, page } = await open(t, { preload: [event("old")] });
  await srv.record(event("kept"));
  await waitForItems(page, 2);
  assert.equal(await detailTitle(page), "POST /hook/old");

  const cleared = page.waitForResponse((r) => r.url().endsWith("/api/clear"));
  await page.click("#clear");
  assert.equal((await cleared).status(), 200);
  await page.waitForFunction(() => document.getElementById("list").textContent === "No requests captured yet.", null, { timeout: WAIT });
  assert.equal(await detailTitle(page), "POST /hook/old");
  const snap = await (await fetch(`${srv.url}api/requests`)).json();
  assert.deepEqual(snap.events, []);

  await srv.record(event("new"));
  await waitForItems(page, 1);
  assert.equal(await detailTitle(page), "POST /hook/new");
  assert.equal(await selectedTitle(page), "POST /hook/new");
});

test("bodies: JSON indented from its own text, plain text unchanged, empty as (empty); headers as JSON", async (t) => {
  const rows = [
    { name: "json", body: `{"a":1,"b":[true,null],"c":{"d":"e"}}`, shown: `{\n  "a": 1,\n  "b": [\n    true,\n    null\n  ],\n  "c": {\n    "d": "e"\n  }\n}` },
    // Indented from its own tokens: what JSON.parse would change (big numbers, escapes,
    // key order, repeated keys) is shown as sent.
    { name: "exact", body: `{"big":12345678901234567890, "2":1,"a":"\\u00e9","f":1.50,"a":2,"e":{ },"l":[]}`, shown: `{\n  "big": 12345678901234567890,\n  "2": 1,\n  "a": "\\u00e9",\n  "f": 1.50,\n  "a": 2,\n  "e": {},\n  "l": []\n}` },
    { name: "text", body: "hello  world\n  not json {", shown: "hello  world\n  not json {" },
    { name: "empty", body: "", shown: "(empty)" },
  ];
  const { srv, page } = await open(t);
  for (const row of rows) {
    await srv.record(event(row.name, { requestBody: row.body, responseBody: row.body, requestHeaders: null }));
  }
  await waitForItems(page, rows.length);
  for (let i = 0; i < rows.length; i++) {
    const row = rows[rows.length - 1 - i];
    await page.click(`#list .item:nth-child(${i + 1})`);
    assert.equal(await page.textContent("#detail pre.req-body"), row.shown, row.name);
    assert.equal(await page.textContent("#detail pre.res-body"), row.shown, row.name);
    assert.equal(await page.textContent("#detail pre.req-headers"), "null");
    assert.equal(await page.textContent("#detail pre.res-headers"), `{\n  "content-type": "text/plain"\n}`);
    const bytes = new TextEncoder().encode(row.body).length;
    const headings = await page.$$eval("#detail h3", (els) => els.map((e) => e.textContent));
    assert.deepEqual(headings, ["Request Headers", `Request Body (${bytes} raw bytes)`, "Response Headers", "Response Body"]);
  }
});

test("signature shown only when present; screenshot", async (t) => {
  const { srv, page } = await open(t, {
    preload: [
      event("unsigned", { path: "/webhooks/orders", responseStatus: 404, latencyMs: 41 }),
      event("signed", {
        path: "/webhooks/payments",
        queryString: "attempt=2",
        signatureStatus: "valid",
        requestBody: `{"type":"payment.succeeded","amount":4200,"currency":"eur"}`,
        responseBody: `{"received":true}`,
        latencyMs: 17,
      }),
    ],
  });
  assert.equal(await detailTitle(page), "POST /webhooks/payments?attempt=2");
  assert.equal(await page.textContent("#detail .status-line"), "Status: 200 · Latency: 17 ms · Signature: valid");
  await srv.record(event("failed", { method: "PUT", path: "/webhooks/refunds", responseStatus: 502, latencyMs: 2 }));
  await waitForItems(page, 3);

  await screenshot(page, "list-and-detail.png");

  await page.click("#list .item:nth-child(3)");
  assert.equal(await page.textContent("#detail .status-line"), "Status: 404 · Latency: 41 ms");
});
