"use strict";
// Helpers of the browser tests: the real bridge binary, the NMEA test device,
// the real Signal K server, Debian's chromium driven by playwright-core, the
// axe-core audit and the screenshots.
//
// Environment (scripts/test-browser.sh sets it): ZELVAR_BIN (the bridge),
// ZELVAR_ARTIFACTS (where screenshots and figures go), NODE_PATH (the folder
// that `npm ci` filled), optionally ZELVAR_CHROMIUM (the browser).

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");

const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "..", "..");
const BIN = process.env.ZELVAR_BIN || path.join(ROOT, "build", "debug", "zelvar-gps-bridge");
const ARTIFACTS = process.env.ZELVAR_ARTIFACTS || path.join(ROOT, "build", "browser-artifacts");
const DEVICE = path.join(ROOT, "tools", "nmea-device");
// The version set in the project's CMakeLists.txt, the one place it is set.
const VERSION = fs.readFileSync(path.join(ROOT, "CMakeLists.txt"), "utf8")
  .match(/^project\(zelvar_gps_bridge VERSION (\d+\.\d+\.\d+)/m)[1];
const WIDTHS = [1400, 1000, 500];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(cond, what, timeoutMs = 15000, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await sleep(intervalMs);
  }
}

// One request to 127.0.0.1:port with the program's own Host header.
function request(port, method, urlPath, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(typeof body === "string" ? body : JSON.stringify(body));
    const headers = { Host: "127.0.0.1:" + port };
    if (data) {
      headers["Content-Type"] = "application/json";
      headers["Content-Length"] = data.length;
    }
    const req = http.request({ host: "127.0.0.1", port, method, path: urlPath, headers, timeout: 30000 }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        let json = null;
        try { json = JSON.parse(text); } catch (e) { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on("timeout", () => req.destroy(new Error("request timed out")));
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

// Children are ended when the test process ends, whatever way it ends.
const children = new Set();
process.on("exit", () => {
  for (const c of children) {
    try { c.kill("SIGKILL"); } catch (e) { /* gone */ }
  }
});

function track(child) {
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => child.once("exit", () => r()));
}

async function stopChild(child, signal = "SIGTERM", timeoutMs = 10000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill(signal);
  const t = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
  await exited(child);
  clearTimeout(t);
}

// The first line of a child's output that starts with prefix.
function lineStartingWith(child, prefix, what, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    const t = setTimeout(() => reject(new Error(what + " did not start in time")), timeoutMs);
    rl.on("line", (line) => {
      if (line.startsWith(prefix)) {
        clearTimeout(t);
        rl.removeAllListeners("line");
        child.stdout.resume();
        resolve(line.slice(prefix.length));
      }
    });
    child.once("exit", (code) => {
      clearTimeout(t);
      reject(new Error(what + " exited early (" + code + ")"));
    });
  });
}

// The real program on a free port with a settings folder of its own.
class Bridge {
  static async start() {
    const b = new Bridge();
    b.port = await freePort();
    b.configDir = fs.mkdtempSync(path.join(os.tmpdir(), "zelvar-browser-"));
    b.output = "";
    b.proc = track(spawn(BIN, ["--no-browser", "--port", String(b.port), "--config-dir", b.configDir],
                         { stdio: ["pipe", "pipe", "pipe"] }));
    b.proc.stdout.on("data", (d) => { b.output += d; });
    b.proc.stderr.on("data", (d) => { b.output += d; });
    b.url = "http://127.0.0.1:" + b.port + "/";
    await waitFor(async () => {
      if (b.proc.exitCode !== null) throw new Error("the bridge exited early:\n" + b.output);
      try { return (await request(b.port, "GET", "/api/ping")).status === 200; } catch (e) { return false; }
    }, "the bridge to answer /api/ping");
    return b;
  }
  get(p) { return request(this.port, "GET", p); }
  post(p, body) { return request(this.port, "POST", p, body); }
  async save(protocol, host, port) {
    const r = await this.post("/api/config", { protocol, host, port });
    if (r.status !== 200) throw new Error("save refused: " + r.text);
    return r.json;
  }
  async stop() {
    await stopChild(this.proc, "SIGINT", 15000);
    fs.rmSync(this.configDir, { recursive: true, force: true });
  }
}

// tools/nmea-device as a TCP server on a free port (args as on its command line).
class Device {
  static async start(...args) {
    const d = new Device();
    d.proc = track(spawn(DEVICE, ["tcp", ...args.map(String)], { stdio: ["ignore", "pipe", "inherit"] }));
    d.port = Number(await lineStartingWith(d.proc, "PORT=", "nmea-device"));
    return d;
  }
  stop() { return stopChild(this.proc); }
}

// tools/nmea-device as a GPS on a new pty (args as on its command line).
class SerialDevice {
  static async start(...args) {
    const d = new SerialDevice();
    d.proc = track(spawn(DEVICE, ["serial", ...args.map(String)], { stdio: ["ignore", "pipe", "inherit"] }));
    d.device = await lineStartingWith(d.proc, "DEVICE=", "nmea-device serial");
    return d;
  }
  stop() { return stopChild(this.proc); }
}

// The real Signal K server of the end-to-end tests (signalk_server.py).
// { mdns: true }: announced by multicast DNS and listening on every address,
// as on a boat (only on the boat network of scripts/run-boat-net.sh).
class SignalK {
  static async start(opts = {}) {
    const s = new SignalK();
    const args = [path.join(__dirname, "signalk_server.py")];
    if (opts.mdns) args.push("--mdns");
    s.proc = track(spawn("python3", args, { stdio: ["pipe", "pipe", "inherit"] }));
    s.port = Number(await lineStartingWith(s.proc, "PORT=", "the Signal K server", 180000));
    return s;
  }
  async stop() {
    this.proc.stdin.end();
    const t = setTimeout(() => this.proc.kill("SIGTERM"), 60000);
    await exited(this.proc);
    clearTimeout(t);
  }
}

function findChromium() {
  if (process.env.ZELVAR_CHROMIUM) return process.env.ZELVAR_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (e) { /* next */ }
    }
  }
  throw new Error("chromium was not found on PATH (scripts/bootstrap.sh installs it)");
}

// Headless chromium with the flags this machine needs: no background
// connections (the network is closed), a fresh profile. Chromium refuses to
// start as root without --no-sandbox. The background flags do not stop its
// update and autofill lookups: the resolver rules make every name but the
// loopback ones "not found" without asking a name server.
const RESOLVER_RULES = "MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1";

async function launch() {
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--host-resolver-rules=" + RESOLVER_RULES];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

// Collects in page.csp what the page's Content-Security-Policy refused: the
// violation events of its documents and the browser's console lines about it.
async function watchPolicy(page) {
  page.csp = [];
  await page.exposeBinding("__zelvarViolation", (src, v) => page.csp.push(v));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__zelvarViolation(e.violatedDirective + " refused " + (e.blockedURI || "inline") + " at " + e.sourceFile + ":" + e.lineNumber);
    });
  });
  page.on("console", (m) => {
    if (/Content Security Policy|X-Frame-Options/i.test(m.text())) page.csp.push(m.text());
  });
}

// A new page of its own context at the given width. Every request must go to
// the bridge itself; the test reads `foreign`, `errors` and `csp` at the end.
async function openPage(browser, bridge, opts = {}) {
  const context = await browser.newContext({ viewport: { width: opts.width || 1400, height: 900 }, ...opts.context });
  if (opts.clipboard) {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: "http://127.0.0.1:" + bridge.port });
  }
  const page = await context.newPage();
  page.foreign = [];
  page.errors = [];
  await watchPolicy(page);
  page.on("request", (r) => {
    if (!r.url().startsWith("http://127.0.0.1:" + bridge.port + "/")) page.foreign.push(r.url());
  });
  page.on("pageerror", (e) => page.errors.push(String(e)));
  if (opts.init) await page.addInitScript(opts.init);
  if (opts.routes) await opts.routes(page);
  if (opts.goto !== false) await page.goto(bridge.url);
  return page;
}

const AXE_SOURCE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// The axe-core audit of the page as it is now: its serious and critical
// findings (every input labelled and AA contrast are among its rules).
async function audit(page) {
  await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
  }));
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => v.id + ": " + v.help + " [" + v.nodes.map((n) => n.target.join(" ")).join(", ") + "]");
}

// Screenshots of the page at the three widths, named after the state, and
// the audit at each width; returns the audit findings.
async function shootAndAudit(page, state) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const findings = [];
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 900 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: path.join(ARTIFACTS, state + "-" + width + ".png"), fullPage: true });
    for (const f of await audit(page)) findings.push(width + " px: " + f);
  }
  await page.setViewportSize({ width: 1400, height: 900 });
  return findings;
}

// Records a figure for the closing report (artifacts/figures.json).
function figure(name, value) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, "figures.json");
  let all = {};
  try { all = JSON.parse(fs.readFileSync(file, "utf8")); } catch (e) { /* first */ }
  all[name] = value;
  fs.writeFileSync(file, JSON.stringify(all, null, 2) + "\n");
}

module.exports = {
  ROOT, VERSION, ARTIFACTS, WIDTHS, Bridge, Device, SerialDevice, SignalK, request, waitFor, sleep, launch, openPage, watchPolicy,
  audit, shootAndAudit, figure,
};
