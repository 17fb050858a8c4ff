// The status page and the error page in headless Chromium, with a stand-in bridge.
// Usage: node status_page_test.mjs <folder holding node_modules/playwright-core>
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

const CHROMIUM = "/usr/bin/chromium";
const SKIP = 77;

if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} not found; install Debian's chromium (scripts/deps.sh does).`);
  process.exit(SKIP);
}

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, "../../ui");
const stubDir = join(here, "stub");
const modulesDir = resolve(process.argv[2] ?? here);
const { chromium } = createRequire(join(modulesDir, "package.json"))("playwright-core");

const PLACEHOLDER = "_ _ _ _ _ _";
const MIME = { ".html": "text/html", ".css": "text/css", ".js": "text/javascript" };
// The palette as computed colours, so the dot can be checked as drawn.
const RGB = {
  amber: "rgb(244, 180, 0)",
  green: "rgb(34, 197, 94)",
  red: "rgb(220, 38, 38)",
  grey: "rgb(156, 163, 175)",
};

// The page's own bridge modules, served as they are for the bridge's own cases.
const REAL_BRIDGE = "/real-bridge/";

function fileFor(path) {
  if (path.startsWith(REAL_BRIDGE)) {
    return join(uiDir, "bridge", path.slice(REAL_BRIDGE.length));
  }
  return path.startsWith("/bridge/") ? join(stubDir, path) : join(uiDir, path);
}

// ui/ as the shell serves it, except that /bridge/ always comes from the stand-in.
function serve() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = fileFor(path);
    const type = MIME[extname(file)];
    if (!type || !existsSync(file) || !(file.startsWith(uiDir) || file.startsWith(stubDir))) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": `${type}; charset=utf-8`, "cache-control": "no-store" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

let context;
let server;
let base;
let profile;

before(async () => {
  server = await serve();
  base = `http://127.0.0.1:${server.address().port}`;
  profile = mkdtempSync(join(tmpdir(), "pl-page-test-"));
  // Playwright passes the profile folder on as --user-data-dir.
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    viewport: { width: 460, height: 360 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

after(async () => {
  await context?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// A fresh page at the window's size; `ready` waits until the page has subscribed.
async function open(path, { stubOptions, ready = true } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  if (stubOptions) {
    await page.addInitScript((o) => (globalThis.__bridgeStubOptions = o), stubOptions);
  }
  await page.goto(base + path);
  if (ready) {
    await page.waitForFunction(() => globalThis.__bridgeStub?.listens.length > 0);
  }
  return { page, errors };
}

const emit = (page, payload) =>
  page.evaluate((p) => globalThis.__bridgeStub.emit("state-update", p), payload);

const stubRecord = (page) =>
  page.evaluate(() => ({
    listens: [...globalThis.__bridgeStub.listens],
    invokes: globalThis.__bridgeStub.invokes.map((c) => ({ ...c })),
  }));

// What the page shows, read the same way for every case.
const shown = (page) =>
  page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    return {
      code: byId("code").textContent,
      color: byId("dot").getAttribute("data-color"),
      dotBackground: getComputedStyle(byId("dot")).backgroundColor,
      status: byId("status-text").textContent,
      statusElements: byId("status-text").childElementCount,
      display: byId("cancel").style.display,
      visible: byId("cancel").getClientRects().length > 0,
      disabled: byId("cancel").disabled,
    };
  });

const state = (dot, status_text, code, cancel_visible) => ({ dot, status_text, code, cancel_visible });
const CONNECTING = state("amber", "Connecting…", null, true);
const WAITING = state("amber", "Waiting for technician…", "K7Q2XM", true);
const CONNECTED = state("green", "Connected — your technician can see your screen", "K7Q2XM", true);
const OFFLINE = state("red", "Couldn't reach Pelloran servers. Please call us on 0800-XXX-XXXX.", null, true);
const ENDED = state("grey", "Session ended", null, false);

describe("status page", () => {
  test("initial content before any update", async () => {
    const { page, errors } = await open("/index.html");
    const doc = await page.evaluate(() => {
      const q = (s) => document.querySelector(s);
      const card = q("body > main.card");
      return {
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: q('meta[name="viewport"]')?.content,
        title: document.title,
        stylesheet: q('link[rel="stylesheet"]')?.getAttribute("href"),
        bodyChildren: [...document.body.children].map((e) => e.tagName + (e.type ? `:${e.type}` : "")),
        cardChildren: [...card.children].map((e) => e.tagName),
        mark: q("header.wordmark > span.pl-mark")?.textContent,
        markHidden: q(".pl-mark")?.getAttribute("aria-hidden"),
        wordmark: q("header.wordmark > span.pl-text")?.textContent,
        prompt: q("p.prompt")?.textContent,
        codeClass: q("#code")?.className,
        live: q("#code")?.getAttribute("aria-live"),
        dotClass: q("p.status > span#dot")?.className,
        dotEmpty: q("#dot")?.childNodes.length === 0,
        callback: q("footer.footer > span.callback")?.textContent,
        phone: q(".callback > strong")?.textContent,
        buttonType: q("footer > button#cancel")?.getAttribute("type"),
        buttonLabel: q("#cancel")?.textContent,
        cardBox: [card.getBoundingClientRect().width, card.getBoundingClientRect().height],
      };
    });
    assert.deepEqual(doc, {
      lang: "en",
      charset: "UTF-8",
      viewport: "width=device-width, initial-scale=1",
      title: "Pelloran Remote Support",
      stylesheet: "styles.css",
      bodyChildren: ["MAIN", "SCRIPT:module"],
      cardChildren: ["HEADER", "P", "P", "P", "HR", "FOOTER"],
      mark: "\u23da",
      markHidden: "true",
      wordmark: "Pelloran",
      prompt: "Read this code to your technician:",
      codeClass: "code",
      live: "polite",
      dotClass: "dot",
      dotEmpty: true,
      callback: "Need to call us? 0800-XXX-XXXX",
      phone: "0800-XXX-XXXX",
      buttonType: "button",
      buttonLabel: "Cancel",
      cardBox: [460, 360],
    });
    assert.deepEqual(await shown(page), {
      code: PLACEHOLDER,
      color: "amber",
      dotBackground: RGB.amber,
      status: "Connecting\u2026",
      statusElements: 0,
      display: "",
      visible: true,
      disabled: false,
    });
    assert.deepEqual(await stubRecord(page), { listens: ["state-update"], invokes: [] });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("style sheet: palette and rule order", async () => {
    const { page } = await open("/index.html");
    const sheet = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const names = ["fg", "fg-muted", "bg", "accent", "amber", "green", "red", "grey", "border"];
      return {
        palette: names.map((n) => [n, root.getPropertyValue(`--pl-${n}`).trim()]),
        selectors: [...document.styleSheets[0].cssRules].map((r) => r.selectorText),
        code: (({ fontSize, fontWeight, textAlign }) => ({ fontSize, fontWeight, textAlign }))(
          getComputedStyle(document.getElementById("code"))),
      };
    });
    assert.deepEqual(sheet.palette, [
      ["fg", "#111"], ["fg-muted", "#555"], ["bg", "#fff"], ["accent", "#0b6cff"],
      ["amber", "#f4b400"], ["green", "#22c55e"], ["red", "#dc2626"], ["grey", "#9ca3af"],
      ["border", "#e5e7eb"],
    ]);
    assert.deepEqual(sheet.selectors, [
      ":root", "*", "body", ".card", ".wordmark", ".pl-mark", ".pl-text", ".prompt", ".code",
      ".status", ".dot", '.dot[data-color="amber"]', '.dot[data-color="green"]',
      '.dot[data-color="red"]', '.dot[data-color="grey"]', "hr", ".footer", ".callback strong",
      "button", "button:hover", "button:disabled",
    ]);
    assert.deepEqual(sheet.code, { fontSize: "48px", fontWeight: "600", textAlign: "center" });
    await page.close();
  });

  // Each case emits its updates in order; the page must show the last one.
  const renderCases = [
    { name: "null code shows the placeholder", updates: [CONNECTING], code: PLACEHOLDER },
    { name: "empty code shows the placeholder", updates: [{ ...WAITING, code: "" }], code: PLACEHOLDER },
    { name: "absent code shows the placeholder", updates: [(({ code, ...s }) => s)(WAITING)], code: PLACEHOLDER },
    { name: "code is spaced one blank apart", updates: [WAITING], code: "K 7 Q 2 X M" },
    { name: "one-character code shows alone", updates: [{ ...WAITING, code: "Z" }], code: "Z" },
    { name: "connected: green dot", updates: [WAITING, CONNECTED], code: "K 7 Q 2 X M" },
    { name: "offline: red dot, Cancel shown", updates: [CONNECTING, OFFLINE], code: PLACEHOLDER },
    { name: "ended: grey dot, Cancel hidden", updates: [WAITING, CONNECTED, ENDED], code: PLACEHOLDER },
    { name: "hidden Cancel shows again", updates: [ENDED, WAITING], code: "K 7 Q 2 X M" },
    { name: "unknown dot value falls back to grey", updates: [{ ...WAITING, dot: "blue" }], code: "K 7 Q 2 X M",
      dotBackground: RGB.grey },
    { name: "HTML in the status text is shown literally",
      updates: [{ ...CONNECTING, status_text: '<b>bold</b> &amp; <img src=x onerror="window.__xss=1">' }],
      code: PLACEHOLDER },
  ];

  for (const c of renderCases) {
    test(`render: ${c.name}`, async () => {
      const { page, errors } = await open("/index.html");
      for (const update of c.updates) await emit(page, update);
      const last = c.updates.at(-1);
      assert.deepEqual(await shown(page), {
        code: c.code,
        color: last.dot,
        dotBackground: c.dotBackground ?? RGB[last.dot],
        status: last.status_text,
        statusElements: 0,
        display: last.cancel_visible ? "inline-block" : "none",
        visible: last.cancel_visible,
        disabled: false,
      });
      assert.equal(await page.evaluate(() => globalThis.__xss), undefined);
      assert.deepEqual((await stubRecord(page)).invokes, []);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  // Two presses in quick succession: one "cancel", sent after the button was disabled.
  const pressCases = [
    {
      name: "two pointer presses while waiting",
      before: [WAITING],
      press: async (page) => {
        const box = await page.locator("#cancel").boundingBox();
        const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
        await page.mouse.click(x, y);
        await page.mouse.click(x, y);
      },
    },
    {
      name: "two clicks in one task",
      before: [WAITING],
      press: (page) => page.evaluate(() => {
        document.getElementById("cancel").click();
        document.getElementById("cancel").click();
      }),
    },
    {
      name: "two pointer presses in the offline state",
      before: [OFFLINE],
      press: (page) => page.locator("#cancel").click({ clickCount: 2 }),
    },
  ];

  for (const c of pressCases) {
    test(`cancel: ${c.name}`, async () => {
      const { page, errors } = await open("/index.html");
      for (const update of c.before) await emit(page, update);
      await c.press(page);
      const { invokes } = await stubRecord(page);
      assert.deepEqual(invokes, [{ cmd: "cancel", args: undefined, disabled: true }]);
      const pressed = await shown(page);
      assert.equal(pressed.disabled, true);
      assert.equal(pressed.visible, true);
      assert.equal(pressed.status, c.before.at(-1).status_text);
      // Hidden by the ended state; shown again by a later update, still disabled.
      await emit(page, ENDED);
      assert.equal((await shown(page)).display, "none");
      await emit(page, WAITING);
      assert.deepEqual(
        (({ display, disabled }) => ({ display, disabled }))(await shown(page)),
        { display: "inline-block", disabled: true });
      assert.equal((await stubRecord(page)).invokes.length, 1);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test("cancel: no handler until the registration has resolved", async () => {
    const { page } = await open("/index.html", { stubOptions: { holdListen: true } });
    await page.locator("#cancel").click();
    assert.deepEqual(await stubRecord(page), { listens: ["state-update"], invokes: [] });
    assert.equal((await shown(page)).disabled, false);
    await page.close();
  });
});

describe("error page", () => {
  test("content, and Close closes the window", async () => {
    const { page, errors } = await open("/error.html", { ready: false });
    await page.evaluate(() => {
      globalThis.__closed = 0;
      window.close = () => globalThis.__closed++;
    });
    const doc = await page.evaluate(() => {
      const card = document.querySelector("body > main.card");
      return {
        lang: document.documentElement.lang,
        charset: document.characterSet,
        title: document.title,
        viewport: document.querySelector('meta[name="viewport"]'),
        scripts: document.scripts.length,
        stylesheet: document.querySelector('link[rel="stylesheet"]')?.getAttribute("href"),
        bodyChildren: [...document.body.children].map((e) => e.tagName),
        cardChildren: [...card.children].map((e) => e.tagName + (e.id ? `#${e.id}` : "")),
        texts: [...card.children].map((e) => e.textContent),
        phone: card.querySelector("p > strong")?.textContent,
        cardWidth: card.getBoundingClientRect().width,
      };
    });
    assert.deepEqual(doc, {
      lang: "en",
      charset: "UTF-8",
      title: "Pelloran Remote Support \u2014 Error",
      viewport: null,
      scripts: 0,
      stylesheet: "styles.css",
      bodyChildren: ["MAIN"],
      cardChildren: ["H1", "P#msg", "P", "BUTTON"],
      texts: [
        "Something went wrong",
        "An unexpected error occurred.",
        "Please call Pelloran on 0800-XXX-XXXX.",
        "Close",
      ],
      phone: "0800-XXX-XXXX",
      cardWidth: 460,
    });
    await page.getByRole("button", { name: "Close" }).click();
    assert.equal(await page.evaluate(() => globalThis.__closed), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// The real core module in a page of its own; `post` is the stand-in for the post function the
// program's web view defines before the page's scripts, or none.
async function openCore(post) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  if (post) {
    await page.addInitScript(post);
  }
  await page.goto(`${base}${REAL_BRIDGE}core.js`);
  return { page, errors };
}

describe("bridge core", () => {
  test("every call goes out as JSON text through the program's post function", async () => {
    const { page, errors } = await openCore(() => {
      globalThis.__posted = [];
      Object.defineProperty(window, "__PL_POST__", {
        value: (text) => globalThis.__posted.push(text),
        writable: false,
        configurable: false,
      });
    });
    const result = await page.evaluate(async (core) => {
      const { invoke } = await import(core);
      const answered = invoke("echo", { a: 1 });
      const { id } = JSON.parse(globalThis.__posted[0]);
      window.__PL_BRIDGE__.settle(id, true, { b: 2 });
      return { posted: [...globalThis.__posted], answer: await answered };
    }, `${REAL_BRIDGE}core.js`);
    assert.deepEqual(result, {
      posted: ['{"id":1,"cmd":"echo","args":{"a":1}}'],
      answer: { b: 2 },
    });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("outside the program a call rejects with one line", async () => {
    const { page, errors } = await openCore(null);
    const rejected = await page.evaluate(async (core) => {
      const { invoke } = await import(core);
      return invoke("echo").then(() => null, (error) => error);
    }, `${REAL_BRIDGE}core.js`);
    assert.equal(rejected, "no program to post to: the page is not shown by the program");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
