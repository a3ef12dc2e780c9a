// What the header options changed on the way to the local target: the marks on the relayed
// headers, the "Sent to target" table, and a copied curl command that sends what was sent.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { WAIT, SUCCESS, FAILURE, event, open, screenshot, recordingTarget } from "./harness.mjs";

const run = promisify(execFile);
const AMBER = "rgb(251, 191, 36)";

// Relayed with a Host of the sender's, sent with a literal Host, one header rewritten, one
// removed (named in another case than relayed), two added. Keys in byte order, as the
// server writes maps.
const relayed = {
  "X-Debug": "1",
  "content-type": "application/json",
  host: "public.example",
  "user-agent": "Sender/1.0",
  "x-tenant": "acme",
};
const sent = {
  "content-type": "application/json",
  host: "app.local:3000",
  "user-agent": "tarn-dev",
  "x-empty": "",
  "x-gateway": "local; v=2",
  "x-tenant": "acme",
};
const edits = { added: ["x-empty", "x-gateway"], rewritten: ["user-agent", "host"], removed: ["x-debug"] };
const edited = (id, extra = {}) => event(id, { requestHeaders: relayed, sentHeaders: sent, headerEdits: edits, ...extra });

/** Each row of a header table: its cells' text, the row's mark and what its mark cell holds. */
function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (trs) => trs.map((tr) => ({
    cells: [...tr.children].map((c) => c.textContent),
    mark: tr.className,
    sent: tr.querySelector(".sent-value")?.textContent,
  })));
}

test("relayed headers are marked rewritten or removed; what was sent is a table of its own", async (t) => {
  const { page } = await open(t, { preload: [edited("edits")] });
  await page.waitForSelector("#detail table.sent-headers-table", { timeout: WAIT });

  assert.deepEqual(await tableRows(page, "#detail table.req-headers-table"), [
    { cells: ["X-Debug", "1", "removed"], mark: "removed", sent: undefined },
    { cells: ["content-type", "application/json", ""], mark: "", sent: undefined },
    { cells: ["host", "public.example", "rewrittenapp.local:3000"], mark: "rewritten", sent: "app.local:3000" },
    { cells: ["user-agent", "Sender/1.0", "rewrittentarn-dev"], mark: "rewritten", sent: "tarn-dev" },
    { cells: ["x-tenant", "acme", ""], mark: "", sent: undefined },
  ]);
  assert.deepEqual(await tableRows(page, "#detail table.sent-headers-table"), [
    { cells: ["content-type", "application/json", ""], mark: "", sent: undefined },
    { cells: ["host", "app.local:3000", "rewritten"], mark: "rewritten", sent: undefined },
    { cells: ["user-agent", "tarn-dev", "rewritten"], mark: "rewritten", sent: undefined },
    { cells: ["x-empty", "", "added"], mark: "added", sent: undefined },
    { cells: ["x-gateway", "local; v=2", "added"], mark: "added", sent: undefined },
    { cells: ["x-tenant", "acme", ""], mark: "", sent: undefined },
  ]);
  const headings = await page.$$eval("#detail h3", (hs) => hs.map((h) => h.textContent));
  assert.deepEqual(headings, ["Request Headers", "Sent to target", "Request Body (2 raw bytes)", "Response Headers", "Response Body"]);

  const look = await page.evaluate(() => {
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      removedName: style("#detail .req-headers-table tr.removed th").textDecorationLine,
      removedValue: style("#detail .req-headers-table tr.removed td.value").textDecorationLine,
      keptValue: style("#detail .req-headers-table tr:not(.removed) td.value").textDecorationLine,
      added: style("#detail .sent-headers-table .edit-mark.added").color,
      rewritten: style("#detail .req-headers-table .edit-mark.rewritten").color,
      removed: style("#detail .req-headers-table .edit-mark.removed").color,
      sentValue: style("#detail .req-headers-table .sent-value").color,
    };
  });
  assert.deepEqual(look, {
    removedName: "line-through", removedValue: "line-through", keptValue: "none",
    added: SUCCESS, rewritten: AMBER, removed: FAILURE, sentValue: AMBER,
  });
  await page.$eval("#detail .section-head:has(h3:has-text('Request Headers'))", (e) => e.scrollIntoView());
  await screenshot(page, "header-edits.png");

  // JSON on demand: the relayed headers as they came, and what was sent.
  await page.click("#detail .section-head:has(h3:has-text('Sent to target')) button:has-text('JSON')");
  assert.equal(await page.textContent("#detail pre.req-headers"), JSON.stringify(relayed, null, 2));
  assert.equal(await page.textContent("#detail pre.sent-headers"), JSON.stringify(sent, null, 2));
  assert.equal(await page.isVisible("#detail table.sent-headers-table"), false);
});

test("an event without header edits renders as before; a chosen Host alone still shows what was sent", async (t) => {
  const { page } = await open(t, {
    preload: [
      event("plain", { requestHeaders: relayed }),
      event("preserved", { requestHeaders: relayed, sentHeaders: { ...relayed, host: "public.example" }, headerEdits: { added: [], rewritten: [], removed: [] } }),
    ],
  });
  const detail = () => page.evaluate(() => ({
    headings: [...document.querySelectorAll("#detail h3")].map((h) => h.textContent),
    tables: [...document.querySelectorAll("#detail table")].map((t) => t.className),
    marks: document.querySelectorAll("#detail .edit-mark, #detail td.edit").length,
  }));
  await page.click("#list .item:nth-child(2)");
  await page.waitForFunction(() => document.querySelector("#detail h2").textContent === "POST /hook/plain", null, { timeout: WAIT });
  assert.deepEqual(await detail(), {
    headings: ["Request Headers", "Request Body (2 raw bytes)", "Response Headers", "Response Body"],
    tables: ["kv req-headers-table", "kv res-headers-table"],
    marks: 0,
  });
  assert.deepEqual(await tableRows(page, "#detail table.req-headers-table"),
    Object.entries(relayed).map(([k, v]) => ({ cells: [k, v], mark: "", sent: undefined })));

  await page.click("#list .item:nth-child(1)");
  await page.waitForSelector("#detail table.sent-headers-table", { timeout: WAIT });
  const d = await detail();
  assert.deepEqual(d.headings.slice(0, 2), ["Request Headers", "Sent to target"]);
  assert.equal(await page.$$eval("#detail .edit-mark", (m) => m.length), 0);
});

test("Copy as curl sends the target what it was sent, Host included", async (t) => {
  const target = await recordingTarget(t);
  const body = Buffer.from(`{"id":"evt_1","note":"it's"}`);
  const { page } = await open(t, {
    clipboard: true,
    args: ["--local-target", target.url],
    preload: [
      edited("edits", { path: "/hooks/x", queryString: "a=1", requestBodyBase64: body.toString("base64") }),
      // The relayed request carried a header curl would add of its own; the options removed it.
      event("no-ua", {
        method: "PUT",
        requestHeaders: { accept: "*/*", "user-agent": "Sender/1.0" },
        sentHeaders: { accept: "*/*", host: "other.test" },
        headerEdits: { added: ["host"], rewritten: [], removed: ["user-agent"] },
        requestBody: "",
      }),
    ],
  });
  const cases = [
    { item: 2, sent, method: "POST", target: "/hooks/x?a=1", body },
    { item: 1, sent: { accept: "*/*", host: "other.test" }, method: "PUT", target: "/hook/no-ua", body: Buffer.alloc(0) },
  ];
  for (const c of cases) {
    await page.click(`#list .item:nth-child(${c.item})`);
    await page.click("#detail button.copy-curl");
    await page.waitForSelector("#detail pre.curl", { timeout: WAIT });
    const shown = await page.textContent("#detail pre.curl");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown);
    await run("sh", ["-c", shown], { timeout: WAIT });
    const got = target.seen.at(-1);
    assert.deepEqual([got.method, got.target], [c.method, c.target]);
    assert.deepEqual(got.body, c.body);
    const names = [];
    for (let i = 0; i < got.rawHeaders.length; i += 2) names.push(got.rawHeaders[i].toLowerCase());
    assert.deepEqual(names.sort(), Object.keys(c.sent).concat("content-length").sort(), shown);
    for (const [k, v] of Object.entries(c.sent)) assert.equal(got.headers[k], v, k);
    assert.equal(got.headers["content-length"], String(c.body.length));
  }
});
