// The session's own signature check (--verify): a badge per request in the list, a line in
// the detail pane that says what was checked, and replays signed afresh unless the page's
// toggle asks for the original signature.

import { test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { WAIT, SUCCESS, FAILURE, event, open, recordingTarget, waitForItems } from "./harness.mjs";

const CHECKED = 'Stripe-Signature: v1 = HMAC-SHA256 of "t.body" in hex, t at most 300s old';
const check = (outcome, extra = {}) => ({ scheme: "stripe", outcome, checked: CHECKED, ...extra });

test("each request shows its verdict: a badge in the list and what was checked", async (t) => {
  const { page } = await open(t, {
    preload: [
      event("good", { signatureCheck: check("valid") }),
      event("stale", { signatureCheck: check("invalid", { problem: "timestamp outside tolerance", ageSeconds: 412 }) }),
      event("missing", { signatureCheck: check("invalid", { problem: "no header", detail: "webhook-id" }) }),
      event("plain"),
    ],
  });
  const badges = await page.$$eval("#list .item", (items) => items.map((i) => {
    const b = i.querySelector(".tag.sig");
    return b ? [b.textContent, getComputedStyle(b).color] : null;
  }));
  assert.deepEqual(badges, [null, ["sig invalid", FAILURE], ["sig invalid", FAILURE], ["sig valid", SUCCESS]]);
  assert.equal(await page.$("#detail .signature-check"), null, "no line for a request without a check");

  const lines = [];
  for (const n of [2, 3, 4]) {
    await page.click(`#list .item:nth-child(${n})`);
    await page.waitForSelector("#detail .signature-check", { timeout: WAIT });
    lines.push(await page.textContent("#detail .signature-check"));
  }
  assert.deepEqual(lines, [
    `Signature (stripe): invalid: no header (webhook-id) · checked ${CHECKED}`,
    `Signature (stripe): invalid: timestamp outside tolerance (412s old) · checked ${CHECKED}`,
    `Signature (stripe): valid · checked ${CHECKED}`,
  ]);
  // No signing secret in this session: no toggle.
  assert.equal(await page.$("#detail label.resign"), null);
});

test("replays are signed afresh, and sent with the original signature when the toggle is off", async (t) => {
  const secret = "whsec_browser_test";
  process.env.PREVIEW_SIGNING_SECRET = secret; // the preview inherits the environment
  const target = await recordingTarget(t);
  const original = event("orig", {
    requestHeaders: { "content-type": "application/json", "Stripe-Signature": "t=1,v1=00" },
    requestBody: '{"amount":4200}',
    signatureCheck: check("invalid", { problem: "no matching signature" }),
  });
  const { page } = await open(t, { args: ["--local-target", target.url, "--sign-replays", "stripe"], preload: [original] });

  assert.equal(await page.isChecked("#detail label.resign input"), true);
  assert.match(await page.textContent("#detail label.resign"), /afresh \(stripe\)/);
  await page.click("#detail button.replay");
  await waitForItems(page, 2);
  await page.waitForSelector("#detail .replay-of", { timeout: WAIT });
  assert.match(await page.textContent("#detail .signature-check"), /^Signature \(stripe\): valid · checked .* · signed afresh for this replay/);
  assert.equal(await page.textContent("#list .item.selected .tag.sig"), "re-signed");
  const sent = target.seen[0];
  const [, t1, v1] = /^t=(\d+),v1=([0-9a-f]{64})$/.exec(sent.headers["stripe-signature"]);
  const want = crypto.createHmac("sha256", secret).update(`${t1}.`).update(sent.body).digest("hex");
  assert.equal(v1, want, "the target got a signature over the bytes it received");

  // Off: the original headers go as they were, and the replay's verdict says so.
  await page.click("#list .item:nth-child(2)");
  await page.uncheck("#detail label.resign input");
  await page.click("#detail button.replay");
  await waitForItems(page, 3);
  await page.waitForFunction(() => document.querySelectorAll("#list .item").length === 3 &&
    document.querySelector("#detail .replay-of"), null, { timeout: WAIT });
  assert.equal(target.seen[1].headers["stripe-signature"], "t=1,v1=00");
  const line = await page.textContent("#detail .signature-check");
  assert.match(line, /^Signature \(stripe\): invalid: no matching signature/);
  assert.doesNotMatch(line, /afresh/);
  assert.equal(await page.isChecked("#detail label.resign input"), false, "the choice is kept");
});
