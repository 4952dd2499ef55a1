import { describe, expect, it } from "vitest";
import type { Stats, Topology, TopologyRoute } from "./api";
import { NO_FILTER } from "./filters";
import { buildGraph, type FixedNodeData, type GraphInput } from "./graph";

const route = (hostname: string, source = "docker", target = `http://${hostname}:80`): TopologyRoute => ({
  hostname,
  path: "/",
  target,
  stripPath: false,
  source,
});

const topology = (over: Partial<Topology> = {}): Topology => ({
  mode: "host-native",
  sniRouter: null,
  httpsServer: { port: 9443 },
  httpRedirect: { port: 9080, redirectPort: 80 },
  traefik: { ip: null, port: 0, domains: null },
  routes: null,
  ...over,
});

const graph = (over: Partial<GraphInput>) =>
  buildGraph({
    topology: topology(),
    scale: 1,
    grouping: "domain",
    expanded: new Set(),
    filter: NO_FILTER,
    matchMode: "hide",
    ...over,
  });

const ids = (g: ReturnType<typeof graph>) => g.nodes.map((n) => n.id);
const edges = (g: ReturnType<typeof graph>) => g.edges.map((e) => e.id);
const node = (g: ReturnType<typeof graph>, id: string) => g.nodes.find((n) => n.id === id);

const sixHosts = ["a.one.test", "b.one.test", "c.one.test", "x.two.test", "y.two.test", "solo.test"].map((h) =>
  route(h),
);

describe("fixed nodes", () => {
  it("without SNI the HTTPS client points at the HTTPS server and shows its port", () => {
    const g = graph({});
    expect(ids(g)).toEqual(["client-https", "client-http", "redirect", "https"]);
    expect(edges(g)).toEqual(["client-https->https", "client-http->redirect"]);
    expect((node(g, "client-https")?.data as FixedNodeData).port).toBe(":9443");
    expect((node(g, "redirect")?.data as FixedNodeData).port).toBe(":9080 (:80)");
  });

  it("with SNI but no Traefik address the Traefik node is shown as not running", () => {
    const g = graph({
      topology: topology({ sniRouter: { listenPort: 443, port: 9443 }, httpsServer: { port: 9444 } }),
    });
    expect(edges(g)).toEqual(["client-https->sni", "sni->https", "sni->traefik", "client-http->redirect"]);
    expect(node(g, "traefik")?.data).toMatchObject({ detail: "Not Running", running: false });
    expect((node(g, "client-https")?.data as FixedNodeData).port).toBe(":443");
    expect((node(g, "sni")?.data as FixedNodeData).port).toBe(":9443 (:443)");
    expect(g.edges.find((e) => e.id === "sni->https")?.label).toBe("*.localtest.me");
    expect(g.edges.find((e) => e.id === "sni->traefik")?.label).toBe("passthrough");
  });

  it("a known Traefik address is shown with its port and first domain", () => {
    const g = graph({
      topology: topology({
        sniRouter: { listenPort: 443, port: 9443 },
        traefik: { ip: "172.20.0.5", port: 443, domains: ["*.corp.test", "*.b.test"] },
      }),
    });
    expect(node(g, "traefik")?.data).toMatchObject({ detail: "172.20.0.5:443", running: true });
    expect(g.edges.find((e) => e.id === "sni->traefik")?.label).toBe("*.corp.test");
  });
});

describe("services", () => {
  it("five hosts are listed one per row without groups, the first route of a host winning", () => {
    const routes = ["e.test", "d.test", "c.test", "b.test", "a.test"].map((h) => route(h));
    routes.push(route("a.test", "static", "http://other:1"));
    const g = graph({ topology: topology({ routes }), scale: 1.5 });
    expect(g.grouped).toBe(false);
    const svcs = g.nodes.filter((n) => n.type === "service");
    expect(svcs.map((n) => [n.id, n.position])).toEqual([
      ["svc:a.test", { x: 1080, y: 15 }],
      ["svc:b.test", { x: 1080, y: 150 }],
      ["svc:c.test", { x: 1080, y: 285 }],
      ["svc:d.test", { x: 1080, y: 420 }],
      ["svc:e.test", { x: 1080, y: 555 }],
    ]);
    expect(node(g, "svc:a.test")?.data).toMatchObject({ service: { target: "http://a.test:80" } });
  });

  it("labels and colours arrows by the edge's counters", () => {
    const stats: Stats = {
      totalRequests: 1300,
      uptime: 1,
      hostStats: {},
      edgeStats: {
        "a.test->http://a.test:80": { totalRequests: 1234, errorCount: 0, avgDurationMs: 1, lastRequestAt: 1 },
        "b.test->http://b.test:80": { totalRequests: 10, errorCount: 6, avgDurationMs: 1, lastRequestAt: 1 },
      },
    };
    const g = graph({ topology: topology({ routes: [route("a.test"), route("b.test"), route("c.test")] }), stats });
    const edge = (id: string) => g.edges.find((e) => e.id === `https->svc:${id}`);
    expect([edge("a.test")?.label, edge("a.test")?.style?.stroke]).toEqual(["1.2k req", "#16a34a"]);
    expect([edge("b.test")?.label, edge("b.test")?.style?.stroke]).toEqual(["10 req", "#dc2626"]);
    expect([edge("c.test")?.label, edge("c.test")?.style?.stroke]).toEqual([undefined, "#6366f1"]);
  });
});

describe("grouping", () => {
  it("a sixth host groups by domain; a single-member group is a plain service", () => {
    const g = graph({ topology: topology({ routes: sixHosts }) });
    expect(g.grouped).toBe(true);
    expect(g.nodes.filter((n) => n.id.startsWith("grp:") || n.id.startsWith("svc:")).map((n) => n.id)).toEqual([
      "grp:one.test",
      "svc:solo.test",
      "grp:two.test",
    ]);
  });

  it("an expanded group shows its members in the last column and pushes the rows below", () => {
    const g = graph({ topology: topology({ routes: sixHosts }), expanded: new Set(["one.test"]) });
    const at = (id: string) => node(g, id)?.position;
    expect(at("grp:one.test")).toEqual({ x: 720, y: 10 });
    expect(at("svc:a.one.test")).toEqual({ x: 980, y: 10 });
    expect(at("svc:c.one.test")).toEqual({ x: 980, y: 190 });
    expect(at("svc:solo.test")).toEqual({ x: 720, y: 370 });
    expect(edges(g)).toContain("grp:one.test->svc:b.one.test");
  });

  it("hide drops non-matching hosts and empty groups; spotlight dims them", () => {
    const filter = { ...NO_FILTER, search: "two" };
    const hidden = graph({ topology: topology({ routes: sixHosts }), filter });
    expect(hidden.nodes.filter((n) => n.type !== "fixed").map((n) => n.id)).toEqual(["grp:two.test"]);

    const narrowed = graph({ topology: topology({ routes: sixHosts }), filter: { ...NO_FILTER, search: "x.two" } });
    expect(narrowed.nodes.filter((n) => n.type !== "fixed").map((n) => n.id)).toEqual(["svc:x.two.test"]);

    const spot = graph({ topology: topology({ routes: sixHosts }), filter, matchMode: "spotlight" });
    const dims = spot.nodes.filter((n) => n.type !== "fixed").map((n) => [n.id, n.data.dim]);
    expect(dims).toEqual([
      ["grp:one.test", true],
      ["svc:solo.test", true],
      ["grp:two.test", false],
    ]);
    expect(spot.edges.find((e) => e.id === "https->grp:one.test")?.style?.opacity).toBe(0.12);
  });
});
