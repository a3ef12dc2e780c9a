// The detail pane and the header bar in headless Chromium: a copied curl command that carries
// no control characters, the header at narrow widths, and what a debugger looks for first:
// when the request came, from where, the status's reason, and the request as the target got it.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import net from "node:net";
import { promisify } from "node:util";
import { WAIT, FAILURE, event, open, listTitles, waitForText, screenshot } from "./harness.mjs";

const run = promisify(execFile);
const CONTROLS = /[\x00-\x08\x0b-\x1f\x7f-\x9f]/;

/**
 * A local target that keeps each request's exact bytes (head and body, as they came on the
 * socket) and answers 200 "ok". Node's HTTP parser refuses control bytes in header values,
 * so the head is split by hand here.
 */
async function rawTarget(t) {
  const seen = [];
  const server = net.createServer((sock) => {
    let buf = Buffer.alloc(0);
    sock.on("data", (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      const end = buf.indexOf("\r\n\r\n");
      if (end < 0) return;
      const head = buf.subarray(0, end).toString("latin1");
      const m = /\r\ncontent-length: *(\d+)/i.exec(head);
      const length = m ? Number(m[1]) : 0;
      if (buf.length < end + 4 + length) return;
      seen.push({ head, body: buf.subarray(end + 4, end + 4 + length) });
      sock.end("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    sock.on("error", () => {});
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { url: `http://127.0.0.1:${server.address().port}`, seen };
}

test("Copy as curl never copies control characters: they go through base64 and show escaped", async (t) => {
  const target = await rawTarget(t);
  // ESC[201~ ends a bracketed paste; CR, BEL and the C1 CSI (U+009B) act on a terminal too.
  const text = "{\"a\":1}\x1b[201~touch /tmp/pwned\r\x07\u009b tab\tand newline\n";
  const body = Buffer.from(text, "utf8");
  const note = "one\x1b[201~two\x07";
  const { page } = await open(t, {
    clipboard: true,
    args: ["--local-target", target.url],
    preload: [event("ctl", { requestHeaders: { "content-type": "text/plain", "x-note": note }, requestBodyBase64: body.toString("base64") })],
  });
  await page.click("#detail button.copy-curl");
  await page.waitForSelector("#detail pre.curl", { timeout: WAIT });
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(await page.textContent("#detail pre.curl"), copied);
  assert.doesNotMatch(copied, CONTROLS);
  assert.match(copied, /^printf %s '[A-Za-z0-9+/=]+' \| base64 -d \| curl .* --data-binary @-$/);

  const escaped = await page.textContent("#detail pre.curl-escaped");
  await screenshot(page, "curl-controls.png");
  assert.doesNotMatch(escaped, CONTROLS);
  assert.ok(escaped.includes("\\x1b[201~touch /tmp/pwned\\x0d\\x07\\xc2\\x9b tab\tand newline\n"), escaped);
  assert.ok(escaped.includes("-H $'x-note: one\\x1b[201~two\\x07'"), escaped);

  // Both forms send the very bytes that came in.
  for (const [shell, cmd] of [["sh", copied], ["bash", escaped]]) {
    await run(shell, ["-c", cmd], { timeout: WAIT });
    const got = target.seen.at(-1);
    assert.deepEqual(got.body, body, shell);
    assert.ok(got.head.includes(`\r\nx-note: ${note}\r\n`), `${shell}: ${JSON.stringify(got.head)}`);
  }
  assert.equal(target.seen.length, 2);
});

test("Copy as curl keeps readable text as text: no base64 and no second form", async (t) => {
  const { page } = await open(t, { clipboard: true, preload: [event("plain", { requestBody: "tab\there\nnext line" })] });
  await page.click("#detail button.copy-curl");
  await page.waitForSelector("#detail pre.curl", { timeout: WAIT });
  assert.match(await page.textContent("#detail pre.curl"), / --data-binary 'tab\there\nnext line'$/);
  assert.equal(await page.$("#detail pre.curl-escaped"), null);
});

// A public URL of the length relays hand out, and the longest session state the runner shows.
const LONG_URL = "https://d8f3a9c2-webhooks-payments-team.tunnels.relay.example.com";
const RECONNECTING = { state: "reconnecting", inSeconds: 15, attempt: 12, text: "reconnecting in 15 s, attempt 12" };

/** What overflows at the current width: the document, and header parts off screen or cut. */
function overflow(page) {
  return page.evaluate(() => {
    const doc = document.documentElement;
    const out = { docWider: doc.scrollWidth > doc.clientWidth, offScreen: [], cut: [] };
    for (const e of document.querySelectorAll("header *")) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 || getComputedStyle(e).visibility === "hidden") continue;
      const name = e.id || e.className || e.tagName;
      if (r.left < 0 || r.right > doc.clientWidth + 0.5 || r.top < 0) out.offScreen.push(name);
      if (e.classList.contains("badge") && e.scrollWidth > e.clientWidth) out.cut.push(name);
    }
    const header = document.querySelector("header").getBoundingClientRect();
    const main = document.querySelector("main").getBoundingClientRect();
    out.filterWidth = document.getElementById("filter").getBoundingClientRect().width;
    // The panes take what the header leaves, to the window's bottom.
    out.panesFill = Math.abs(main.top - header.bottom) < 1 && Math.abs(main.bottom - innerHeight) < 1;
    return out;
  });
}

test("the header fits at 1280 and 1024 px: nothing off screen or cut, no sideways scroll", async (t) => {
  const { srv, page } = await open(t, { args: ["--generate", "3", "--public-url", LONG_URL] });
  await srv.state(RECONNECTING);
  await waitForText(page, "#session-state", RECONNECTING.text);
  await waitForText(page, "#meta", "grpc · " + LONG_URL);
  await page.fill("#filter", "webhooks");
  for (const width of [1280, 1024]) {
    await page.setViewportSize({ width, height: 800 });
    const o = await overflow(page);
    await screenshot(page, `header-${width}.png`);
    assert.deepEqual({ docWider: o.docWider, offScreen: o.offScreen, cut: o.cut, panesFill: o.panesFill },
      { docWider: false, offScreen: [], cut: [], panesFill: true }, `at ${width} px`);
    assert.ok(o.filterWidth >= 180, `filter ${o.filterWidth} px wide at ${width} px`);
    // Clear is reachable by a click at every width.
    await page.click("#clear", { trial: true, timeout: WAIT });
  }
});

test("a bar that fits on one line keeps its 57 px", async (t) => {
  const { page } = await open(t, { preload: [event("one")] });
  await page.setViewportSize({ width: 1600, height: 800 });
  const o = await overflow(page);
  assert.deepEqual([o.docWider, o.panesFill], [false, true]);
  assert.equal(await page.evaluate(() => document.querySelector("header").getBoundingClientRect().height), 57);
});

test("a filter that matches nothing clears the detail pane; clearing the filter brings the selection back", async (t) => {
  const { page } = await open(t, { preload: [event("first"), event("second")] });
  await page.click("#list .item:nth-child(2)");
  await waitForText(page, "#detail h2", "POST /hook/first");
  await page.fill("#filter", "no-such-request");
  assert.deepEqual(await listTitles(page), []);
  assert.equal(await page.$("#detail h2"), null);
  assert.equal(await page.textContent("#detail"), "No request matches the filter.");
  await screenshot(page, "filter-no-match.png");
  await page.fill("#filter", "");
  await waitForText(page, "#detail h2", "POST /hook/first");
  await waitForText(page, "#list .item.selected .req", "POST /hook/first");
});

test("the detail says when the request arrived, from where, and the status's reason phrase", async (t) => {
  const rows = [
    { id: "xff", extra: { receivedAt: "2024-05-01T09:30:12.25Z", responseStatus: 500, requestHeaders: { "x-forwarded-for": "203.0.113.9, 10.0.0.1" } },
      facts: "Received: 2024-05-01 15:00:12.250 (UTC+05:30) · From: 203.0.113.9 (X-Forwarded-For) · Response: 500 Internal Server Error" },
    { id: "fwd", extra: { receivedAt: "2024-05-01T18:30:00Z", responseStatus: 404, requestHeaders: { forwarded: 'for="[2001:db8:cafe::17]:4711";proto=https, for=198.51.100.1', "x-real-ip": "192.0.2.1" } },
      facts: "Received: 2024-05-02 00:00:00.000 (UTC+05:30) · From: [2001:db8:cafe::17]:4711 (Forwarded) · Response: 404 Not Found" },
    { id: "real", extra: { receivedAt: "2024-05-01T09:30:12Z", responseStatus: 201, requestHeaders: { "X-Real-IP": " 192.0.2.1 " } },
      facts: "Received: 2024-05-01 15:00:12.000 (UTC+05:30) · From: 192.0.2.1 (X-Real-IP) · Response: 201 Created" },
    // No arrival time in the event: its answer's time less the latency; no address, no From.
    { id: "old", extra: { timestamp: "2024-05-01T09:30:12.5Z", latencyMs: 3, responseStatus: 299, requestHeaders: {} },
      facts: "Received: 2024-05-01 15:00:12.497 (UTC+05:30) · Response: 299" },
  ];
  const { page } = await open(t, { context: { timezoneId: "Asia/Kolkata" }, preload: rows.map((r) => event(r.id, r.extra)) });
  for (const [i, r] of [...rows].reverse().entries()) {
    await page.click(`#list .item:nth-child(${i + 1})`);
    await waitForText(page, "#detail h2", `POST /hook/${r.id}`);
    assert.equal(await page.textContent("#detail .facts"), r.facts, r.id);
    if (r.id === "xff") await screenshot(page, "detail-facts.png");
  }
  // The status line keeps its form.
  assert.equal(await page.textContent("#detail .status-line"), "Status: 200 · Latency: 3 ms".replace("200", "500"));
  assert.equal(await page.getAttribute("#detail .facts .received", "title"), "2024-05-01T09:30:12.250Z");
  assert.equal(await page.$eval("#detail .facts .reason", (e) => getComputedStyle(e).color), FAILURE);
});

/** What the raw view shows for bytes that came on the socket: "\n" line ends, controls as \xHH. */
function asShown(head, body) {
  const esc = (s) => s.replace(/[\x00-\x08\x0b-\x1f\x7f-\x9f]/g, (c) => "\\x" + c.charCodeAt(0).toString(16).padStart(2, "0"));
  return esc(head.replaceAll("\r\n", "\n")) + "\n\n" + esc(body.toString("utf8"));
}

test("Raw request shows the request line, headers and body exactly as the target got them", async (t) => {
  const target = await rawTarget(t);
  const cases = [
    { id: "json", method: "POST", path: "/hooks/é x", queryString: "a={1}&b=%41", body: Buffer.from(`{"a":1}`),
      headers: { "content-type": "application/json", "stripe-signature": "t=1,v1=abc", connection: "close", host: "public.example", "content-length": "99" } },
    { id: "crlf", method: "PATCH", path: "/form", queryString: "", body: Buffer.from("line one\r\nline two\x07"), headers: { "x-b": "2", "X-A": "1" } },
    { id: "get", method: "GET", path: "/ping", queryString: "", body: Buffer.alloc(0), headers: { accept: "*/*" } },
    { id: "empty-put", method: "PUT", path: "/", queryString: "", body: Buffer.alloc(0), headers: {} },
  ];
  const { page } = await open(t, {
    args: ["--local-target", target.url + "/base"],
    preload: cases.map((c) => event(c.id, { method: c.method, path: c.path, queryString: c.queryString, requestHeaders: c.headers, requestBodyBase64: c.body.toString("base64") })),
  });
  for (const [i, c] of [...cases].reverse().entries()) {
    const n = target.seen.length;
    await page.click(`#list .item:nth-child(${i + 1 + n})`); // each replay is listed above
    await page.click("#detail button.raw-request");
    await page.waitForSelector("#detail pre.raw-request", { timeout: WAIT });
    const shown = await page.textContent("#detail pre.raw-request");
    if (c.id === "crlf") await screenshot(page, "raw-request.png");
    await page.click("#detail button.replay");
    await page.waitForFunction((k) => document.querySelectorAll("#list .item").length === k, cases.length + n + 1, { timeout: WAIT });
    assert.equal(target.seen.length, n + 1, c.id);
    const got = target.seen.at(-1);
    assert.equal(shown, asShown(got.head, got.body), c.id);
  }
  assert.match(target.seen[0].head, /^PUT \/base\/ HTTP\/1.1\r\nHost: 127.0.0.1:\d+\r\nContent-Length: 0$/);
});

test("Raw request of an event whose headers the options changed sends what was sent, Host first", async (t) => {
  const { page } = await open(t, {
    preload: [event("edited", {
      requestHeaders: { "content-type": "text/plain", cookie: "c=1", "x-a": "1" },
      requestBody: "hi",
      sentHeaders: { host: "app.test", "content-type": "text/plain", "x-a": "2", "x-added": "yes" },
      headerEdits: { added: ["x-added"], rewritten: ["x-a"], removed: ["cookie"] },
    })],
  });
  await page.click("#detail button.raw-request");
  await page.waitForSelector("#detail pre.raw-request", { timeout: WAIT });
  assert.equal(await page.textContent("#detail pre.raw-request"),
    "POST /hook/edited HTTP/1.1\nHost: app.test\nContent-Type: text/plain\nX-A: 2\nX-Added: yes\nContent-Length: 2\n\nhi");
  assert.match(await page.textContent("#detail .panel .note"), /^As sent to the target/);
});

test("Raw request of a failed forward says it is what tarn tried to send", async (t) => {
  const { page } = await open(t, { preload: [event("refused", { responseStatus: 502, error: "Couldn't connect to server" })] });
  await page.click("#detail button.raw-request");
  await page.waitForSelector("#detail pre.raw-request", { timeout: WAIT });
  assert.match(await page.textContent("#detail .panel .note"), /^What tarn tried to send; the forward failed/);
});
