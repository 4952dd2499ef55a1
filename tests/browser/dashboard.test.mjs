// The dashboard in Debian's Chromium against the real kestle binary, with
// routes to real upstreams and traffic made through the proxy.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import {
  artifactsDir,
  freePort,
  Kestle,
  launchBrowser,
  makeCerts,
  request,
  requireChromium,
  startUpstream,
  tempDir,
} from "./harness.mjs";

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const UI_DIST = process.env.KESTLE_UI_DIST ?? path.resolve(here, "../../ui/dist");
const BINARY = process.env.KESTLE_BINARY ?? path.resolve(here, "../../build/kestle");
const BASE = "e2e.test";
const DASHBOARD = `kestle.${BASE}`;
// Bounded waits for what the pollers bring: the topology is fetched every 10 s.
const TOPOLOGY_WAIT = 25_000;
const shots = artifactsDir();

const FIVE_HOSTS = ["app.e2e.test", "api.e2e.test", "admin.e2e.test", "web.shop.test", "api.shop.test"];
const SIXTH_HOST = "docs.shop.test";

function routesYaml(hosts, upstreams) {
  return `routes:\n${hosts.map((h, i) => `  - host: ${h}\n    target: http://127.0.0.1:${upstreams[i % upstreams.length].port}\n`).join("")}`;
}

describe("dashboard with the API unreachable", () => {
  let server;
  let browser;

  before(async () => {
    // The built application served on its own, with every API path failing.
    const files = {
      "/": ["index.html", "text/html; charset=utf-8"],
    };
    for (const f of fs.readdirSync(path.join(UI_DIST, "assets"))) {
      files[`/assets/${f}`] = [path.join("assets", f), f.endsWith(".js") ? "text/javascript" : "text/css"];
    }
    server = http.createServer((req, res) => {
      const file = files[req.url];
      if (!file) {
        res.writeHead(503).end("down");
        return;
      }
      res.writeHead(200, { "content-type": file[1] }).end(fs.readFileSync(path.join(UI_DIST, file[0])));
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    browser = await launchBrowser([]);
  });

  after(async () => {
    await browser?.close();
    server?.close();
  });

  test("shows only the loading text while no topology arrives", async () => {
    const page = await browser.context.newPage();
    const polls = { topology: 0, stats: 0 };
    // Resolves once the statistics were asked for twice (3 s apart) and failed.
    const twoStatsPolls = new Promise((resolve) =>
      page.on("requestfinished", (r) => {
        const name = r.url().split("/api/")[1];
        if (name in polls) polls[name]++;
        if (polls.stats >= 2) resolve();
      }),
    );
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.getByText("Loading proxy data...").waitFor();
    await Promise.race([
      twoStatsPolls,
      new Promise((_, reject) => setTimeout(() => reject(new Error(`polls seen: ${JSON.stringify(polls)}`)), 15_000)),
    ]);
    assert.ok(polls.topology >= 1, `polls seen: ${JSON.stringify(polls)}`);
    assert.equal((await page.locator("#root").innerText()).trim(), "Loading proxy data...");
    assert.equal(await page.getByRole("navigation").count(), 0);
    await page.close();
  });
});

describe("dashboard against kestle", () => {
  let dir;
  let certs;
  let upstreams;
  let kestle;
  let port;
  let browser;
  let page;
  let routesFile;
  let runtime;
  const origin = () => `https://${DASHBOARD}:${port}`;

  before(async () => {
    dir = tempDir("kestle-browser-");
    certs = makeCerts(dir, [BASE, "shop.test"]);
    upstreams = [await startUpstream("one"), await startUpstream("two")];
    routesFile = path.join(dir, "routes.yaml");
    fs.writeFileSync(routesFile, routesYaml(FIVE_HOSTS, upstreams));
    port = await freePort();
    kestle = new Kestle({
      binary: BINARY,
      dir,
      baseDomain: BASE,
      routesFile,
      certsDir: certs.certsDir,
      port,
      httpPort: await freePort(),
    });
    await kestle.waitFor("kestle ready on");

    // Traffic through the proxy: successes, a 404, a 500 and a slow answer.
    const plan = [
      ...FIVE_HOSTS.flatMap((host) => [
        { host, want: 200 },
        { host, path: "/page", want: 200 },
      ]),
      { host: "app.e2e.test", path: "/missing", want: 404 },
      { host: "api.e2e.test", path: "/fail", method: "POST", want: 500 },
      { host: "web.shop.test", path: "/slow?delay=1100", want: 200 },
    ];
    for (const { want, ...r } of plan) {
      const { status } = await request({ port, ca: certs.ca, ...r });
      assert.equal(status, want, `${r.method ?? "GET"} ${r.host}${r.path ?? "/"}`);
    }
    // Whether this machine counts as a container decides the Runtime card.
    const topology = JSON.parse((await request({ port, ca: certs.ca, host: DASHBOARD, path: "/api/topology" })).body);
    runtime = topology.mode === "docker" ? "Docker" : "Host-native";

    browser = await launchBrowser([DASHBOARD, ...FIVE_HOSTS, SIXTH_HOST]);
    page = await browser.context.newPage();
    page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
  });

  after(async () => {
    await browser?.close();
    await kestle?.stop();
    for (const u of upstreams ?? []) await u.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("shows the header, the summary cards and one service node per host", async () => {
    await page.goto(`${origin()}/`);
    const nav = page.getByRole("navigation", { name: "Pages" });
    await nav.waitFor();
    assert.deepEqual(await nav.getByRole("button").allInnerTexts(), [
      "Dashboard",
      "Activity",
      "Architecture",
      "Glossary",
      "Endpoints",
    ]);
    const cards = page.getByRole("region", { name: "Summary" });
    const text = await cards.innerText();
    for (const label of ["RUNTIME", "TOTAL REQUESTS", "UPTIME", "ACTIVE ROUTES", "ERROR RATE"]) {
      assert.match(text, new RegExp(label, "i"));
    }
    assert.match(text, new RegExp(`RUNTIME\\s+${runtime}`, "i"));
    // 13 requests, 2 of them errors.
    await page.waitForFunction(() => document.querySelector('[aria-label="Summary"]')?.textContent?.includes("15.4%"));

    const nodes = page.getByTestId("service-node");
    await nodes.nth(4).waitFor();
    const hosts = await nodes.evaluateAll((els) => els.map((e) => e.getAttribute("data-host")).sort());
    assert.deepEqual(hosts, [...FIVE_HOSTS].sort());
    assert.equal(await page.getByPlaceholder("Search hosts").count(), 0, "no toolbar with five hosts");
    // Arrows carry the request counts of their host.
    await page.locator(".react-flow__edge-text", { hasText: "3 req" }).first().waitFor();
    await page.screenshot({ path: path.join(shots, "dashboard.png") });
  });

  test("a sixth host brings grouping, and a filter narrows the graph", async () => {
    fs.writeFileSync(routesFile, routesYaml([...FIVE_HOSTS, SIXTH_HOST], upstreams));
    await kestle.waitFor(SIXTH_HOST);
    await page.getByRole("group", { name: "Group by" }).waitFor({ timeout: TOPOLOGY_WAIT });

    // Grouped by domain: e2e.test (3 hosts) and shop.test (3 hosts).
    const groups = page.getByTestId("group-node");
    await groups.nth(1).waitFor();
    assert.deepEqual(await groups.evaluateAll((els) => els.map((e) => e.getAttribute("data-group"))), [
      "e2e.test",
      "shop.test",
    ]);
    assert.equal(await page.getByTestId("service-node").count(), 0);
    await groups.first().click();
    await page.getByTestId("service-node").nth(2).waitFor();
    // Opening a group refits the view: every member ends up inside the canvas.
    await page.waitForFunction(() => {
      const canvas = document.querySelector('[data-testid="topology"]').getBoundingClientRect();
      const members = [...document.querySelectorAll('[data-testid="service-node"]')];
      return members.length === 3 && members.every((m) => {
        const r = m.getBoundingClientRect();
        return r.left >= canvas.left && r.right <= canvas.right && r.top >= canvas.top && r.bottom <= canvas.bottom;
      });
    });
    await page.screenshot({ path: path.join(shots, "dashboard-grouped.png") });
    await groups.first().click();

    const search = page.getByPlaceholder("Search hosts");
    await page.keyboard.press("f");
    assert.equal(await search.evaluate((el) => el === document.activeElement), true, "f focuses the search");
    await search.fill("docs");
    await page.getByTestId("service-node").first().waitFor();
    assert.equal(await page.getByTestId("group-node").count(), 0);
    assert.deepEqual(
      await page.getByTestId("service-node").evaluateAll((els) => els.map((e) => e.getAttribute("data-host"))),
      [SIXTH_HOST],
    );
    await page.getByRole("button", { name: "Clear" }).click();
    await page.getByTestId("group-node").nth(1).waitFor();
  });

  test("the Activity page lists the requests made through the proxy", async () => {
    await page.getByRole("navigation").getByRole("button", { name: "Activity" }).click();
    assert.match(page.url(), /#\/activity$/);
    const count = page.getByTestId("result-count");
    const results = (n) => page.waitForFunction((want) => document.querySelector('[data-testid="result-count"]')?.textContent === want, `${n} results`, { timeout: 10_000 });
    await results(13);
    const rows = page.getByTestId("request-row");
    const first = await rows.first().innerText();
    assert.match(first, /web\.shop\.test/, "newest first");
    assert.match(first, /\/slow/);

    await page.getByRole("button", { name: /^Status:/ }).click();
    await page.getByRole("option", { name: /4xx/ }).click();
    await results(1);
    assert.match(await rows.first().innerText(), /app\.e2e\.test[\s\S]*\/missing[\s\S]*404/);

    await page.getByRole("button", { name: /^Status:/ }).click();
    await page.getByRole("option", { name: /All/ }).click();
    await page.getByRole("button", { name: /^Duration:/ }).click();
    await page.getByRole("option", { name: />1s/ }).click();
    await results(1);
    await page.getByRole("button", { name: /^Duration:/ }).click();
    await page.getByRole("option", { name: /All/ }).click();
    await results(13);
    assert.equal(await count.innerText(), "13 results");
    await page.screenshot({ path: path.join(shots, "activity.png") });
  });

  test("pages follow the fragment, back and forward", async () => {
    await page.goto(`${origin()}/#/glossary`);
    await page.getByRole("heading", { name: "Glossary" }).waitFor();
    await page.getByRole("navigation").getByRole("button", { name: "Endpoints" }).click();
    await page.getByRole("heading", { name: "API Endpoints" }).waitFor();
    await page.goBack();
    await page.getByRole("heading", { name: "Glossary" }).waitFor();
    await page.goForward();
    await page.getByRole("heading", { name: "API Endpoints" }).waitFor();
    await page.goto(`${origin()}/#/nothing`);
    await page.getByTestId("topology").waitFor();
    await page.goto(`${origin()}/#/architecture`);
    await page.getByRole("heading", { name: "Architecture" }).waitFor();
    await page.screenshot({ path: path.join(shots, "architecture.png") });
  });

  test("theme and font size come from local storage", async () => {
    const dark = await browser.context.newPage();
    await dark.addInitScript(() => {
      localStorage.setItem("proxy-theme", "dark");
      localStorage.setItem("proxy-font-size", "130");
    });
    await dark.goto(`${origin()}/`);
    await dark.getByRole("navigation").waitFor();
    assert.equal(await dark.evaluate(() => document.documentElement.classList.contains("dark")), true);
    assert.equal(await dark.evaluate(() => document.documentElement.style.fontSize), "100%");
    await dark.getByTestId("group-node").first().waitFor();
    await dark.screenshot({ path: path.join(shots, "dashboard-dark.png") });

    await dark.getByRole("button", { name: "Settings" }).click();
    await dark.getByRole("group", { name: "Theme" }).getByRole("button", { name: "Light" }).click();
    await dark.getByRole("group", { name: "Font Size" }).getByRole("button", { name: "120%" }).click();
    assert.equal(await dark.evaluate(() => document.documentElement.classList.contains("dark")), false);
    assert.deepEqual(
      await dark.evaluate(() => [
        localStorage.getItem("proxy-theme"),
        localStorage.getItem("proxy-font-size"),
        getComputedStyle(document.documentElement).getPropertyValue("--ui-scale"),
      ]),
      ["light", "120", "1.2"],
    );
    await dark.close();
  });

  test("the last data stays on screen when kestle goes away", async () => {
    await page.goto(`${origin()}/`);
    const nodes = page.locator(".react-flow__node");
    await page.getByTestId("service-node").or(page.getByTestId("group-node")).first().waitFor();
    const before = await nodes.count();
    await kestle.stop();
    // An orderly stop, with nothing reported by a sanitizer build on the way out.
    assert.deepEqual(kestle.exited, { code: 0, signal: null }, kestle.output());
    assert.doesNotMatch(kestle.output(), /Sanitizer|runtime error/);
    await page.waitForEvent("requestfailed", { predicate: (r) => r.url().includes("/api/"), timeout: 10_000 });
    assert.equal(await nodes.count(), before);
    assert.match(await page.getByRole("region", { name: "Summary" }).innerText(), new RegExp(runtime));
  });
});
