"use strict";
// The page's colours, focus ring and address box in a real browser: the day
// and night palettes, the choice between them, the contrast of every text and
// of the focus ring measured on what chromium paints, and the Copy button and
// address at the three widths.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");

const { Bridge, WIDTHS, launch, openPage, figure } = require("./lib.js");

let browser;
let decoder; // a blank page that turns screenshots into pixels
before(async () => {
  browser = await launch();
  decoder = await (await browser.newContext()).newPage();
});
after(async () => { if (browser) await browser.close(); });

const NIGHT_PAGE_BG = "rgb(11, 13, 23)";
const DAY_PAGE_BG = "rgb(247, 248, 250)";

const bannerIs = (page, title) =>
  page.waitForFunction((t) => document.getElementById("bannerTitle").textContent === t, title, { timeout: 15000 });
const pageBg = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

function assertClean(page) {
  assert.deepEqual(page.foreign, [], "requests to another host");
  assert.deepEqual(page.errors, [], "script errors");
  assert.deepEqual(page.csp, [], "refused by the page's Content-Security-Policy");
}

// WCAG relative luminance and contrast of [r, g, b] in 0..255.
function luminance([r, g, b]) {
  const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Every visible text of the page against the background painted behind it,
// from the computed colours (alpha and opacity composited), with the AA
// floor for its size. Disabled controls are exempt, as in WCAG.
function textContrasts() {
  const parse = (c) => {
    const m = /rgba?\(([^)]*)\)/.exec(c);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under, alpha) => [0, 1, 2].map((i) => top[i] * alpha + under[i] * (1 - alpha));
  const lum = ([r, g, b]) => {
    const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const chainOf = (el) => { const c = []; for (let e = el; e; e = e.parentElement) c.unshift(e); return c; };
  function backdrop(el) {
    let c = [255, 255, 255];
    for (const e of chainOf(el)) {
      const b = parse(getComputedStyle(e).backgroundColor);
      if (b && b[3] > 0) c = over(b, c, b[3]);
    }
    return c;
  }
  const opacity = (el) => chainOf(el).reduce((o, e) => o * Number(getComputedStyle(e).opacity), 1);
  const name = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : "");
  const out = [];
  function add(el, colour, text) {
    const cs = getComputedStyle(el);
    const size = parseFloat(cs.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
    const bg = backdrop(el);
    const fg = parse(colour);
    const shown = over(fg, bg, fg[3] * opacity(el));
    out.push({ what: name(el) + " \"" + text.slice(0, 40) + "\"", ratio: ratio(shown, bg), need: large ? 3 : 4.5 });
  }
  for (const el of document.body.querySelectorAll("*")) {
    if (el.closest(".sr-only, script, style")) continue;
    // Inactive controls are exempt from the contrast rule, the pressed button
    // that keeps the focus while its work runs (aria-disabled) too.
    if (el.closest('button:disabled, button[aria-disabled="true"], label:has(input:disabled)') || el.matches(":disabled")) continue;
    if (!el.checkVisibility({ checkOpacity: true, visibilityProperty: true }) || el.getClientRects().length === 0) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join("").trim();
    if (own) add(el, getComputedStyle(el).color, own);
    if ((el.tagName === "INPUT" || el.tagName === "SELECT") && el.type !== "radio" && el.type !== "checkbox") {
      if (el.value) add(el, getComputedStyle(el).color, el.value);
      else if (el.placeholder) add(el, getComputedStyle(el, "::placeholder").color, el.placeholder);
    }
  }
  return out;
}

// A status reply of the bridge with its position report changed by edit().
function statusRoute(state) {
  return async (page) => {
    await page.route("**/api/status", async (route) => {
      try {
        const res = await route.fetch();
        const s = await res.json();
        state.edit(s);
        await route.fulfill({ response: res, body: JSON.stringify(s) });
      } catch (e) { /* the page or the bridge closed meanwhile */ }
    });
  };
}

const LIVE_REPORT = { status: "live", reason: "ok", valid: true, lat: 59.43212, lon: 10.65432, sog_kn: 5.2, cog: 181.4,
  heading: 179.6, satellites: 9, hdop: 0.9, age_ms: 400, source: "GPRMC", message: "Position OK." };

// The states that between them show every coloured text of the page.
const BANNERS = [
  { title: "Receiving GPS position", edit: (s) => { Object.assign(s.position, LIVE_REPORT); s.sentences_per_sec = 3; } },
  { title: "Showing the last known position", edit: (s) => { Object.assign(s.position, LIVE_REPORT, { status: "holding", reason: "stale", message: "No new position for 5 s." }); } },
  { title: "Not connected", edit: (s) => { Object.assign(s.position, { status: "disconnected", reason: "refused", message: "The device refused the connection." }); } },
  { title: "Not set up yet", edit: () => {} },
  // A backup GPS in use while the main input has no fix, then a main input
  // in use beside a backup that is not connected.
  { title: "Using the backup GPS", edit: (s) => {
    Object.assign(s.position, { status: "no_fix", reason: "no_fix", valid: false, message: "The GPS reports no fix." });
    s.in_use = "backup";
    s.in_use_message = "Using the backup GPS (/dev/ttyUSB0). The main input: The GPS reports no fix.";
    s.backup = backupStatus({ ...LIVE_REPORT });
  } },
  { title: "Receiving GPS position", edit: (s) => {
    Object.assign(s.position, LIVE_REPORT);
    s.in_use = "main";
    s.in_use_message = "";
    s.backup = backupStatus({ status: "disconnected", reason: "no_device", valid: false, message: "The serial port is not there." });
  } },
];

// The "backup" member of a status reply, with the given position report.
function backupStatus(position) {
  return { config: { protocol: "serial", host: "", port: 10110, device: "/dev/ttyUSB0", baud: 0 }, has_token: false,
    configured: true, detail: "", position, sentences_per_sec: 1, sentences_total: 42, bad_lines: 2, types: ["GGA", "RMC"],
    recent: [], recent_at: [], devices: [] };
}

async function scanStates(page, state, palette) {
  const found = [];
  const scan = async (label) => {
    await frames(page);
    for (const r of await page.evaluate(textContrasts)) found.push({ ...r, what: label + ": " + r.what });
  };
  for (const b of BANNERS) {
    state.edit = b.edit;
    await bannerIs(page, b.title);
    await scan(b.title);
  }
  state.edit = (s) => { Object.assign(s.position, LIVE_REPORT); s.heading_no_variation = true; };
  await page.waitForSelector("#headingNote", { state: "visible" });
  await scan("heading note");

  // A test that is running, then one that failed, then one that passed.
  let release;
  let verdict = false;
  await page.route("**/api/test", async (route) => {
    await new Promise((r) => { release = r; });
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: verdict, steps: [
      { title: "Reach the NMEA device", status: "ok", msg: "Connected to 127.0.0.1:10110." },
      { title: "Receive NMEA data", status: verdict ? "ok" : "fail", msg: verdict ? "3 sentences a second." : "No data in 5 s." },
      { title: "Find a GPS position", status: verdict ? "ok" : "skipped", msg: "" },
    ] }) });
  });
  // A test needs its address filled in, or the page marks the field instead.
  await page.fill("#host", "127.0.0.1");
  await page.fill("#port", "10110");
  for (const v of [false, true]) {
    verdict = v;
    release = null;
    await page.click("#testBtn");
    await page.waitForFunction(() => document.querySelector("#steps li.run") !== null);
    await scan("test running");
    while (!release) await new Promise((r) => setTimeout(r, 20));
    release();
    await page.waitForFunction((ok) => document.getElementById("msg").classList.contains(ok ? "good" : "bad") && document.getElementById("testBtn").getAttribute("aria-disabled") !== "true", v);
    await scan(v ? "test passed" : "test failed");
  }
  await page.unroute("**/api/test");

  // The https warning below a Signal K address.
  await page.route("**/api/check", (route) => route.fulfill({ status: 200, contentType: "application/json", body: '{"https":true,"keeps_token":false}' }));
  await page.check("#srcSignalK");
  await page.fill("#host", "https://10.0.0.5");
  await page.waitForSelector("#hostHint.warn");
  await scan("https hint");
  await page.unroute("**/api/check");
  await page.check("#srcNetwork");

  const low = found.filter((r) => r.ratio < r.need);
  const min = found.reduce((m, r) => (r.ratio < m.ratio ? r : m), { ratio: Infinity });
  figure("lowest text contrast, " + palette, Number(min.ratio.toFixed(2)) + " (" + min.what + ")");
  return { found, low, min };
}

// Pixels of a screenshot, decoded in a blank page: { width, height, data }.
async function pixels(png) {
  return decoder.evaluate(async (b64) => {
    const blob = await (await fetch("data:image/png;base64," + b64)).blob();
    const img = await createImageBitmap(blob);
    const c = new OffscreenCanvas(img.width, img.height);
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    return { width: img.width, height: img.height, data: Array.from(g.getImageData(0, 0, img.width, img.height).data) };
  }, png.toString("base64"));
}

// The focus ring of the control sel as painted: the region around its ring
// box (the choice label for radios) with and without focus; the pixels
// outside the box that focus changed are the ring. Returns the ring's
// colour, the colour those pixels had without focus, and how many changed.
async function ringOf(page, sel) {
  const boxSel = await page.evaluate((s) => {
    const el = document.querySelector(s);
    return el.type === "radio" || el.type === "checkbox" ? "label:has(> " + s + ")" : s;
  }, sel);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.locator(boxSel).scrollIntoViewIfNeeded();
  await frames(page);
  const box = await page.locator(boxSel).boundingBox();
  assert.ok(box, boxSel + " is shown");
  const m = 8;
  const clip = { x: Math.floor(box.x) - m, y: Math.floor(box.y) - m, width: Math.ceil(box.width) + 2 * m, height: Math.ceil(box.height) + 2 * m };
  const before = await pixels(await page.screenshot({ clip }));
  await page.evaluate((s) => document.querySelector(s).focus({ preventScroll: true }), sel);
  assert.ok(await page.evaluate((s) => document.querySelector(s).matches(":focus-visible"), sel), sel + " shows focus");
  await frames(page);
  const after = await pixels(await page.screenshot({ clip }));
  await page.evaluate(() => document.activeElement.blur());
  const inside = (x, y) => x >= box.x - clip.x && x < box.x - clip.x + box.width && y >= box.y - clip.y && y < box.y - clip.y + box.height;
  const count = new Map();
  for (let y = 0; y < after.height; y++) {
    for (let x = 0; x < after.width; x++) {
      if (inside(x + 0.5, y + 0.5)) continue;
      const i = (y * after.width + x) * 4;
      const a = after.data.slice(i, i + 3), b = before.data.slice(i, i + 3);
      if (a.every((v, k) => v === b[k])) continue;
      const key = a.join(",") + "|" + b.join(",");
      count.set(key, (count.get(key) || 0) + 1);
    }
  }
  // The most common change is the ring over its background; anti-aliased
  // corners are the few others.
  const [key, n] = [...count].sort((p, q) => q[1] - p[1])[0] || ["", 0];
  const [ring, under] = key.split("|").map((c) => c.split(",").map(Number));
  return { ring, under, pixels: n, perimeter: 2 * (box.width + box.height) };
}

const CONTROLS = [
  ["button", "#testBtn"],
  ["primary button", "#saveBtn"],
  ["radio", "#protoUdp"],
  ["text field", "#host"],
  ["select", "#baud"],
  ["check box", "#clearToken"],
  ["colours radio (on the page background)", "#themeNight"],
  ["Copy button", "#copyBtn"],
  ["received data box", "#raw"],
  ["History summary", "#historySummary"],
  ["report link", "#reportLink"],
];

// A choice made without the mouse, so that the page's later focus is
// shown as keyboard focus.
const pick = (page, sel) => page.$eval(sel, (e) => e.click());

async function ringContrasts(page, palette) {
  const lowest = { ratio: Infinity };
  // The select and the check box live in rows that only some sources show.
  for (const [kind, sel] of CONTROLS) {
    if (sel === "#baud") await pick(page, "#srcSerial");
    if (sel === "#clearToken") {
      // Shown when the program says a stored token would be kept.
      await page.route("**/api/check", (route) => route.fulfill({ status: 200, contentType: "application/json", body: '{"https":false,"keeps_token":true}' }));
      await pick(page, "#srcSignalK");
      await page.waitForSelector("#clearRow", { state: "visible" });
    }
    const r = await ringOf(page, sel);
    const ratio = contrast(r.ring, r.under);
    assert.ok(r.pixels >= r.perimeter, palette + ", " + kind + ": a ring of " + r.pixels + " pixels round a box of perimeter " + r.perimeter);
    assert.ok(ratio >= 3, palette + ", " + kind + ": focus ring " + r.ring + " on " + r.under + " is " + ratio.toFixed(2) + ":1");
    if (ratio < lowest.ratio) Object.assign(lowest, { ratio, kind });
    if (sel === "#baud" || sel === "#clearToken") await pick(page, "#srcNetwork");
  }
  figure("lowest focus ring contrast, " + palette, Number(lowest.ratio.toFixed(2)) + " (" + lowest.kind + ")");
}

describe("day and night", () => {
  let bridge;
  before(async () => { bridge = await Bridge.start(); });
  after(async () => { await bridge.stop(); });

  it("follows the system's dark scheme, is dim, and keeps the status colours", async () => {
    const page = await openPage(browser, bridge, { context: { colorScheme: "dark" } });
    await bannerIs(page, "Not set up yet");
    assert.equal(await pageBg(page), NIGHT_PAGE_BG);
    assert.equal(await page.isChecked("#themeAuto"), true);
    // No large bright area: every painted background of more than a small
    // patch is dark.
    const bright = await page.evaluate(() => {
      const lum = (c) => {
        const p = /rgba?\(([^)]*)\)/.exec(c)[1].split(/[\s,/]+/).map(Number);
        if (p.length > 3 && p[3] === 0) return 0;
        const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
        return 0.2126 * lin(p[0]) + 0.7152 * lin(p[1]) + 0.0722 * lin(p[2]);
      };
      return [...document.querySelectorAll("*")].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width * r.height > 400 && e.checkVisibility() && lum(getComputedStyle(e).backgroundColor) > 0.1;
      }).map((e) => e.tagName + "#" + e.id + "." + e.className);
    });
    assert.deepEqual(bright, []);
    // The same for what is painted: no 40 x 40 patch of the screen is bright on average.
    const shot = await pixels(await page.screenshot());
    let worst = 0;
    for (let y0 = 0; y0 + 40 <= shot.height; y0 += 20) {
      for (let x0 = 0; x0 + 40 <= shot.width; x0 += 20) {
        let sum = 0;
        for (let y = y0; y < y0 + 40; y++) for (let x = x0; x < x0 + 40; x++) {
          const i = (y * shot.width + x) * 4;
          sum += luminance([shot.data[i], shot.data[i + 1], shot.data[i + 2]]);
        }
        worst = Math.max(worst, sum / 1600);
      }
    }
    figure("night: brightest 40 x 40 px patch, mean relative luminance", Number(worst.toFixed(3)));
    assert.ok(worst < 0.2, "brightest patch " + worst.toFixed(3));
    // A day chosen on the page wins over the system's scheme.
    await page.check("#themeDay");
    assert.equal(await pageBg(page), DAY_PAGE_BG);
    assertClean(page);
    await page.context().close();
  });

  it("is chosen by keyboard and remembered after a reload", async () => {
    const page = await openPage(browser, bridge, { context: { colorScheme: "light" } });
    await bannerIs(page, "Not set up yet");
    assert.equal(await pageBg(page), DAY_PAGE_BG);
    // The colour choice is the first stop of the page; arrows move in it.
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "themeAuto");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.evaluate(() => document.activeElement.id), "themeNight");
    assert.equal(await page.isChecked("#themeNight"), true);
    assert.equal(await pageBg(page), NIGHT_PAGE_BG);
    await page.reload();
    await bannerIs(page, "Not set up yet");
    assert.equal(await page.isChecked("#themeNight"), true);
    assert.equal(await pageBg(page), NIGHT_PAGE_BG);
    // Automatic again follows the (light) system and is remembered as such.
    await page.keyboard.press("Tab");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.id), "themeAuto");
    assert.equal(await pageBg(page), DAY_PAGE_BG);
    await page.reload();
    await bannerIs(page, "Not set up yet");
    assert.equal(await page.isChecked("#themeAuto"), true);
    assert.equal(await pageBg(page), DAY_PAGE_BG);
    assertClean(page);
    await page.context().close();
  });

  for (const palette of ["day", "night"]) {
    it("meets AA for every text in the " + palette + " palette, in every banner, test and hint state", async () => {
      const state = { edit: () => {} };
      const page = await openPage(browser, bridge, { routes: statusRoute(state), init: `localStorage.setItem("zelvar-bridge-colours", "${palette}")` });
      await bannerIs(page, "Not set up yet");
      assert.equal(await pageBg(page), palette === "day" ? DAY_PAGE_BG : NIGHT_PAGE_BG);
      const { found, low, min } = await scanStates(page, state, palette);
      assert.ok(found.length > 40, "texts measured: " + found.length);
      assert.deepEqual(low.map((r) => r.what + " " + r.ratio.toFixed(2) + " < " + r.need), []);
      assert.ok(min.ratio >= 4.5);
      assertClean(page);
      await page.context().close();
    });

    it("has a focus ring of 3:1 or more on every kind of control in the " + palette + " palette", async () => {
      const page = await openPage(browser, bridge, { init: `localStorage.setItem("zelvar-bridge-colours", "${palette}")` });
      await bannerIs(page, "Not set up yet");
      await ringContrasts(page, palette);
      assertClean(page);
      await page.context().close();
    });
  }

  it("keeps the system's own controls and focus colour in forced-colours mode", async () => {
    const page = await openPage(browser, bridge, { init: 'localStorage.setItem("zelvar-bridge-colours", "night")' });
    await page.emulateMedia({ forcedColors: "active" });
    await bannerIs(page, "Not set up yet");
    const radio = await page.evaluate(() => getComputedStyle(document.getElementById("protoUdp")).appearance);
    assert.equal(radio, "auto");
    for (const sel of ["#saveBtn", "#host", "#protoUdp"]) {
      await page.focus(sel);
      const st = await page.evaluate((s) => {
        const el = document.querySelector(s);
        const cs = getComputedStyle(el);
        const label = el.closest("label");
        return { outline: cs.outlineStyle + " " + cs.outlineWidth, shadow: cs.boxShadow, labelShadow: label ? getComputedStyle(label).boxShadow : "none" };
      }, sel);
      assert.deepEqual(st, { outline: "solid 2px", shadow: "none", labelShadow: "none" }, sel);
    }
    assertClean(page);
    await page.context().close();
  });
});

describe("the address for Zelvar", () => {
  let bridge;
  before(async () => { bridge = await Bridge.start(); });
  after(async () => { await bridge.stop(); });

  // The lines the address box shows, from where each character is painted.
  const addressLines = (page) => page.evaluate(() => {
    const box = document.getElementById("posUrl");
    const lines = [];
    let lastTop = null;
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (let i = 0; i < n.length; i++) {
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        const top = Math.round(r.getBoundingClientRect().top);
        if (lastTop === null || Math.abs(top - lastTop) > 4) { lines.push(""); lastTop = top; }
        lines[lines.length - 1] += n.data[i];
      }
    }
    return { lines, overflows: box.scrollWidth > box.clientWidth + 1 };
  });

  it("breaks the address only after a slash, at every width, and does not style it as a focused field", async () => {
    const page = await openPage(browser, bridge);
    await bannerIs(page, "Not set up yet");
    const url = "http://127.0.0.1:" + bridge.port + "/position";
    const shapes = {};
    for (const width of [...WIDTHS, 360]) {
      await page.setViewportSize({ width, height: 900 });
      await frames(page);
      const { lines, overflows } = await addressLines(page);
      shapes[width] = lines.join(" | ");
      assert.equal(lines.join(""), url, width + " px");
      for (const l of lines.slice(0, -1)) assert.match(l, /\/$/, width + " px: a line ends inside a word: " + lines.join(" | "));
      assert.equal(overflows, false, width + " px: the address runs out of its box");
    }
    figure("address lines by width", shapes);
    // A plain box, not a field with focus: its border is the thin border colour.
    const border = await page.evaluate(() => {
      const cs = getComputedStyle(document.getElementById("posUrl"));
      return [cs.borderTopColor, cs.boxShadow];
    });
    assert.deepEqual(border, ["rgb(232, 234, 241)", "none"]);
    assertClean(page);
    await page.context().close();
  });

  it("keeps the Copy button's width, and the address's, when it says Copied", async () => {
    const page = await openPage(browser, bridge, { clipboard: true });
    await bannerIs(page, "Not set up yet");
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForFunction(() => document.getElementById("copyBtn").textContent === "Copy", null, { timeout: 5000 });
      await frames(page);
      const sizes = () => page.evaluate(() => ["copyBtn", "posUrl"].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return [r.width, r.height].map((v) => Math.round(v * 10) / 10);
      }));
      const copy = await sizes();
      await page.click("#copyBtn");
      await page.waitForFunction(() => document.getElementById("copyBtn").textContent === "Copied");
      await frames(page);
      assert.deepEqual(await sizes(), copy, width + " px");
      // The button's name is its text alone.
      assert.equal(await page.locator("#copyBtn").evaluate((b) => b.textContent), "Copied");
    }
    assert.equal((await page.getByRole("button", { name: "Copied", exact: true }).count()), 1);
    assertClean(page);
    await page.context().close();
  });
});
