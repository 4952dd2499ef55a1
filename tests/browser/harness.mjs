// Shared pieces of the browser tests: a private CA and certificates, real
// upstream servers, a kestle process, and Debian's Chromium driven by
// playwright-core (never a downloaded browser).
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.KESTLE_CHROMIUM ?? "/usr/bin/chromium";

// Outside CI a machine without Chromium skips (CTest's code 77); in CI it fails.
export function requireChromium() {
  if (fs.existsSync(CHROMIUM)) return;
  const msg = `browser tests: ${CHROMIUM} not found (scripts/setup.sh installs Debian's chromium)`;
  if (process.env.CI === "true") throw new Error(msg);
  console.log(`SKIP ${msg}`);
  process.exit(77);
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A CA and one wildcard pair per domain, in kestle's certificate layout.
export function makeCerts(dir, domains) {
  const certs = path.join(dir, "certs");
  fs.mkdirSync(certs, { recursive: true });
  const ca = path.join(dir, "ca.pem");
  const caKey = path.join(dir, "ca-key.pem");
  const ssl = (...args) => execFileSync("openssl", args, { stdio: "pipe" });
  ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
    "-subj", "/CN=kestle browser test CA", "-keyout", caKey, "-out", ca);
  for (const d of domains) {
    const key = path.join(certs, `${d}-key.pem`);
    const csr = path.join(dir, `${d}.csr`);
    const ext = path.join(dir, `${d}.ext`);
    ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", `/CN=*.${d}`,
      "-keyout", key, "-out", csr);
    fs.writeFileSync(ext, `subjectAltName=DNS:*.${d},DNS:${d}\n`);
    ssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-days", "2",
      "-extfile", ext, "-out", path.join(certs, `${d}.pem`));
  }
  return { ca: fs.readFileSync(ca), certsDir: certs };
}

// A real HTTP upstream on loopback: /fail answers 500, /missing 404, a
// ?delay=N query waits N milliseconds, anything else 200.
export async function startUpstream(name) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const delay = Number(url.searchParams.get("delay") ?? 0);
    setTimeout(() => {
      const status = url.pathname === "/fail" ? 500 : url.pathname === "/missing" ? 404 : 200;
      res.writeHead(status, { "content-type": "text/plain" });
      res.end(`${name} ${url.pathname}\n`);
    }, delay);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

export class Kestle {
  constructor({ binary, dir, baseDomain, routesFile, certsDir, port, httpPort }) {
    this.lines = [];
    this.exited = null;
    this.proc = spawn(
      binary,
      ["--static-only", "--listen-port", String(port), "--http-port", String(httpPort), "--routes-file", routesFile,
        "--certs-dir", certsDir, "--base-domain", baseDomain],
      { cwd: dir, stdio: ["ignore", "pipe", "pipe"] },
    );
    this.exitPromise = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve((this.exited = { code, signal }))));
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => this.lines.push(...chunk.split("\n").filter(Boolean)));
    }
  }

  output() {
    return this.lines.join("\n");
  }

  // Waits for a console line containing `text`, at most `ms` milliseconds.
  async waitFor(text, ms = 15_000) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      if (this.lines.some((l) => l.includes(text))) return;
      if (this.exited) throw new Error(`kestle exited (${JSON.stringify(this.exited)}):\n${this.output()}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`no "${text}" from kestle within ${ms} ms:\n${this.output()}`);
  }

  async stop() {
    if (this.exited) return;
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 5_000);
    await this.exitPromise;
    clearTimeout(timer);
  }
}

// One request through kestle to `host`, trusting the test CA; gives the status and the body.
export function request({ port, ca, host, path: p = "/", method = "GET" }) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: "127.0.0.1", port, servername: host, method, path: p, headers: { host }, ca, agent: false },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      },
    );
    req.setTimeout(10_000, () => req.destroy(new Error(`request to ${host}${p} timed out`)));
    req.on("error", reject);
    req.end();
  });
}

// A browser context in a fresh profile folder, with the given host names
// resolved to loopback and the test CA's certificates accepted.
export async function launchBrowser(hostsToLoopback, options = {}) {
  const profile = tempDir("kestle-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60_000,
    ignoreHTTPSErrors: true,
    viewport: { width: 1440, height: 900 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--host-resolver-rules=${hostsToLoopback.map((h) => `MAP ${h} 127.0.0.1`).join(",")}`,
    ],
    ...options,
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

export function artifactsDir() {
  const dir = process.env.KESTLE_ARTIFACTS ?? path.join(os.tmpdir(), "kestle-browser-artifacts");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}
