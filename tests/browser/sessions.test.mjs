// tarn up: one inspector for several sessions, each request tagged with its session, and a
// choice of session beside the filter.

import { test } from "node:test";
import assert from "node:assert/strict";
import { WAIT, event, open, listTitles } from "./harness.mjs";

test("the session choice shows one session's requests; a single session shows no choice", async (t) => {
  const { page } = await open(t, {
    preload: [
      event("a", { session: "shop", route: "/stripe/" }),
      event("b", { session: "mail" }),
      event("c", { session: "shop", route: "github" }),
    ],
  });
  await page.waitForSelector("#session-filter:not([hidden])", { timeout: WAIT });
  assert.deepEqual(await page.$$eval("#session-filter option", (os) => os.map((o) => o.textContent)),
    ["All sessions", "mail", "shop"]);
  assert.deepEqual(await listTitles(page), ["POST /hook/c", "POST /hook/b", "POST /hook/a"]);
  assert.deepEqual(await page.$$eval("#list .item .tag.session", (els) => els.map((e) => e.textContent)),
    ["shop", "mail", "shop"]);
  assert.equal(await page.textContent("#list .item .tag.route"), "route github");

  await page.selectOption("#session-filter", "shop");
  await page.waitForFunction(() => document.querySelectorAll("#list .item").length === 2, null, { timeout: WAIT });
  assert.deepEqual(await listTitles(page), ["POST /hook/c", "POST /hook/a"]);
  // The filter words still apply within the chosen session; a session's name is a word too.
  await page.fill("#filter", "mail");
  await page.waitForFunction(() => document.querySelectorAll("#list .item").length === 0, null, { timeout: WAIT });
  await page.selectOption("#session-filter", "");
  await page.waitForFunction(() => document.querySelectorAll("#list .item").length === 1, null, { timeout: WAIT });
  assert.deepEqual(await listTitles(page), ["POST /hook/b"]);
});

test("events without a session: no choice, no tag", async (t) => {
  const { page } = await open(t, { preload: [event("a")] });
  assert.equal(await page.isHidden("#session-filter"), true);
  assert.equal(await page.$("#list .item .tag.session"), null);
});

test("the inspector of tarn up names its project file in the badge", async (t) => {
  const { page } = await open(t, { preload: [event("a", { session: "shop" })], args: ["--meta-project", "/home/ana/shop/tarn.toml"] });
  assert.equal(await page.textContent("#meta"), "tarn up · /home/ana/shop/tarn.toml");
});
