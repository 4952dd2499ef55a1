import { describe, expect, it } from "vitest";
import { filterCounts, matchesFilter, NO_FILTER, pruneFilter, toggle, type ServiceFilter } from "./filters";
import type { Service } from "./services";

const svc = (hostname: string, source: string, health: Service["health"]): Service => ({
  hostname,
  display: hostname,
  source,
  target: "http://x:1",
  health,
});

const hosts = [
  svc("API.shop.test", "docker", "healthy"),
  svc("web.shop.test", "caddy", "error"),
  svc("db.test", "static", "idle"),
  svc("legacy.test", "traefik", "warning"),
];

describe("matchesFilter", () => {
  it.each([
    ["no filter keeps all", NO_FILTER, ["API.shop.test", "web.shop.test", "db.test", "legacy.test"]],
    ["search ignores case", { ...NO_FILTER, search: "api" }, ["API.shop.test"]],
    ["search is a substring", { ...NO_FILTER, search: "shop" }, ["API.shop.test", "web.shop.test"]],
    ["Caddy-style routes count as Docker", { ...NO_FILTER, source: "docker" }, ["API.shop.test", "web.shop.test"]],
    ["health", { ...NO_FILTER, health: "idle" }, ["db.test"]],
    ["all three together", { search: "shop", source: "docker", health: "error" }, ["web.shop.test"]],
  ] as [string, ServiceFilter, string[]][])("%s", (_name, f, want) => {
    expect(hosts.filter((h) => matchesFilter(h, f)).map((h) => h.hostname)).toEqual(want);
  });
});

describe("filter choices", () => {
  it("counts hosts per source and health", () => {
    expect(filterCounts(hosts)).toEqual({
      source: { docker: 2, static: 1, traefik: 1 },
      health: { healthy: 1, warning: 1, error: 1, idle: 1 },
    });
  });

  it("drops a chosen source or health that no host has any more, and keeps the search", () => {
    const chosen: ServiceFilter = { search: "x", source: "traefik", health: "error" };
    const recovered = filterCounts(hosts.map((h) => ({ ...h, health: "healthy" as const })));
    expect(pruneFilter(chosen, recovered)).toEqual({ search: "x", source: "traefik", health: null });
    expect(pruneFilter(chosen, filterCounts(hosts))).toBe(chosen);
  });

  it("choosing the chosen value again clears it", () => {
    expect(toggle(null, "docker")).toBe("docker");
    expect(toggle("docker", "static")).toBe("static");
    expect(toggle("docker", "docker")).toBeNull();
  });
});
