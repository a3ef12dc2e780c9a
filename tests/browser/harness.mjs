// What the browser tests share: the preview server, headless Chromium, a fresh page per
// test, a recording local target, and screenshots.
//
// TARN_INSPECTOR_PREVIEW: the preview program (required).
// TARN_CHROMIUM: the browser (default: chromium on PATH, else /usr/bin/chromium).
// TARN_ARTIFACTS: where screenshots go (default: ./artifacts).

import { before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const WAIT = 5000;
export const SUCCESS = "rgb(52, 211, 153)";
export const FAILURE = "rgb(251, 113, 133)";
export const REDIRECT = "rgb(96, 165, 250)";

function chromiumPath() {
  if (process.env.TARN_CHROMIUM) return process.env.TARN_CHROMIUM;
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  } catch {
    return "/usr/bin/chromium";
  }
}

/** Starts the preview on a free port; record() resolves once the server has the event. */
export async function startPreview(args = []) {
  const bin = process.env.TARN_INSPECTOR_PREVIEW;
  assert.ok(bin, "TARN_INSPECTOR_PREVIEW must name the preview program");
  const child = spawn(bin, ["--port", "0", ...args], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = new Map();
  const published = [];
  let onPort;
  const port = new Promise((resolve, reject) => {
    onPort = resolve;
    child.once("exit", (code) => reject(new Error(`preview exited with ${code}`)));
    setTimeout(() => reject(new Error("preview did not start")), WAIT);
  });
  lines.on("line", (line) => {
    if (line.startsWith("listening ")) onPort(Number(line.slice(10)));
    if (line === "published") published.shift()?.();
    if (line.startsWith("recorded ")) {
      const id = line.slice(9);
      const w = waiting.get(id);
      if (w) { waiting.delete(id); w(); }
    }
  });
  const p = await port;
  return {
    port: p,
    url: `http://127.0.0.1:${p}/`,
    /** Publishes the session's state (an object with the "text" the page shows). */
    state(st) {
      const done = new Promise((resolve) => published.push(resolve));
      child.stdin.write("state " + JSON.stringify(st) + "\n");
      return done;
    },
    record(ev) {
      const done = new Promise((resolve) => waiting.set(ev.id, resolve));
      child.stdin.write(JSON.stringify(ev) + "\n");
      return done;
    },
    async stop() {
      const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), WAIT);
      const status = await exited;
      clearTimeout(timer);
      return status;
    },
  };
}

export function event(id, extra = {}) {
  return {
    id,
    timestamp: "2024-05-01T09:30:12.5Z",
    method: "POST",
    path: `/hook/${id}`,
    queryString: "",
    requestHeaders: { "content-type": "application/json" },
    requestBody: "{}",
    responseStatus: 200,
    responseHeaders: { "content-type": "text/plain" },
    responseBody: "ok",
    latencyMs: 3,
    ...extra,
  };
}

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
});
after(async () => {
  await browser?.close();
});

/**
 * A fresh server and page; the page is loaded after `preload` events were recorded.
 * `context`: more options for the browser context (a time zone, a locale).
 */
export async function open(t, { preload = [], args = [], clipboard = false, context = {} } = {}) {
  const srv = await startPreview(args);
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true, ...context });
  if (clipboard) await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: srv.url });
  const page = await ctx.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  t.after(async () => {
    await ctx.close();
    // A clean exit also means no sanitizer report from the server side.
    assert.deepEqual(await srv.stop(), { code: 0, signal: null });
    assert.deepEqual(errors, [], "the page threw");
  });
  for (const ev of preload) await srv.record(ev);
  const streamOpen = page.waitForResponse((r) => r.url().endsWith("/events"));
  const snapshot = page.waitForResponse((r) => r.url().endsWith("/api/requests"));
  await page.goto(srv.url);
  await Promise.all([streamOpen, snapshot]);
  // The snapshot replaces the list: wait until it has been drawn.
  await page.waitForFunction(() => document.getElementById("list").children.length > 0, null, { timeout: WAIT });
  return { srv, page };
}

export const detailTitle = (page) => page.textContent("#detail h2");
export const listTitles = (page) => page.$$eval("#list .item .req", (els) => els.map((e) => e.textContent));
export const selectedTitle = (page) => page.textContent("#list .item.selected .req");
export async function waitForItems(page, n) {
  await page.waitForFunction((k) => document.querySelectorAll("#list .item").length === k, n, { timeout: WAIT });
}

/** Saves a screenshot of the page as a test artifact (never committed). */
export async function screenshot(page, name) {
  const dir = process.env.TARN_ARTIFACTS || path.resolve("artifacts");
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name) });
}

/**
 * A local target on 127.0.0.1 that records every request exactly (method, target, header
 * lines, body bytes) and answers with answer(n, request) = {status, headers, body}.
 */
export async function recordingTarget(t, answer = () => ({ status: 200, headers: { "content-type": "text/plain" }, body: "ok" })) {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const got = { method: req.method, target: req.url, rawHeaders: req.rawHeaders, headers: req.headers, body: Buffer.concat(chunks) };
      seen.push(got);
      const a = answer(seen.length, got);
      res.writeHead(a.status, a.headers);
      res.end(a.body);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  return { url: `http://127.0.0.1:${server.address().port}`, seen };
}

/** Waits until the element's text is `text` (for values the page updates asynchronously). */
export async function waitForText(page, selector, text) {
  try {
    await page.waitForFunction(([s, want]) => document.querySelector(s)?.textContent === want, [selector, text], { timeout: WAIT });
  } catch {
    assert.equal(await page.textContent(selector), text, selector);
  }
}
