// The session's state on the inspector page in headless Chromium: shown live from the
// "session" messages of the event stream, the history kept while a session reconnects.

import { test } from "node:test";
import assert from "node:assert/strict";
import { event, open, listTitles, waitForItems, waitForText } from "./harness.mjs";

const connected = (transport) => ({ state: "connected", transport, text: `connected over ${transport}` });

test("the connection state shows live, the history stays across a reconnect", async (t) => {
  const { srv, page } = await open(t, { preload: [event("before")] });
  assert.equal(await page.isHidden("#session-state"), true, "no state published: no chip");
  await srv.state(connected("grpc"));
  await waitForText(page, "#session-state", "connected over grpc");
  await srv.state({ state: "reconnecting", inSeconds: 2, attempt: 1, text: "reconnecting in 2 s, attempt 1" });
  await waitForText(page, "#session-state", "reconnecting in 2 s, attempt 1");
  await srv.state(connected("websocket"));
  await waitForText(page, "#session-state", "connected over websocket");
  await srv.record(event("after"));
  await waitForItems(page, 2);
  assert.deepEqual(await listTitles(page), ["POST /hook/after", "POST /hook/before"]);
  assert.equal(await page.textContent("#meta"), "grpc · https://preview.tarn.test", "the metadata stays");

  // A page opened now is told the current state at once.
  const second = await page.context().newPage();
  await second.goto(srv.url);
  await waitForText(second, "#session-state", "connected over websocket");
  await srv.state({ state: "stopped", text: "stopped" });
  await waitForText(page, "#session-state", "stopped");
});
