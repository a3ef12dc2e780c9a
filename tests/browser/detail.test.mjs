// The detail pane and the header bar in headless Chromium: a copied curl command that carries
// no control characters, the header at narrow widths, and what a debugger looks for first.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import net from "node:net";
import { promisify } from "node:util";
import { WAIT, event, open, listTitles, waitForText, screenshot } from "./harness.mjs";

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
