import { describe, expect, it } from "vitest";
import { displayHost, isPatternHost } from "./displayHost";
import { buildGroups, groupKey, type GroupingMode } from "./grouping";
import { healthOf } from "./health";
import type { Service } from "./services";

const svc = (hostname: string, source = "docker", requests?: [number, number]): Service => {
  const hostStats = requests
    ? { totalRequests: requests[0], errorCount: requests[1], avgDurationMs: 10, lastRequestAt: 1 }
    : undefined;
  return { hostname, display: displayHost(hostname), source, target: "http://x:80", health: healthOf(hostStats), hostStats };
};

describe("displayHost", () => {
  it.each([
    ["plain names stay", "api.shop.test", "api.shop.test"],
    ["a dash alone is no pattern", "my-app.localtest.me", "my-app.localtest.me"],
    ["anchors, escaped dots and a class", "^api-[a-z]+\\.shop\\.test$", "api-*.shop.test"],
    ["inline flags and blanks", "  (?i)^web\\.shop\\.test$ ", "web.shop.test"],
    ["any-characters runs", "^.+\\.shop\\.test$", "*.shop.test"],
    ["a negated dot class", "^[^.]+\\.dev\\.test$", "*.dev.test"],
    ["a dot in brackets", "^a[.]b\\.test$", "a.b.test"],
    ["alternatives become one wildcard label", "^(api|web)\\.shop\\.test$", "*.shop.test"],
  ])("%s", (_name, host, want) => {
    expect(displayHost(host)).toBe(want);
  });

  it("tells patterns from names", () => {
    expect(isPatternHost("a.test")).toBe(false);
    expect(isPatternHost("a.*")).toBe(true);
    expect(isPatternHost("a|b")).toBe(true);
  });
});

describe("groupKey", () => {
  const pattern = svc("^api-[a-z]+\\.shop\\.test$", "traefik");
  it.each([
    ["domain: last two labels", svc("api.shop.test"), "domain", "shop.test"],
    ["domain: two labels stay whole", svc("localhost.test"), "domain", "localhost.test"],
    ["domain: a single label", svc("intranet"), "domain", "intranet"],
    ["domain of a pattern", pattern, "domain", "shop.test"],
    ["prefix of a pattern", pattern, "prefix", "api"],
    ["prefix without a dash", svc("web.test"), "prefix", "web"],
    ["source", svc("a.test", "caddy"), "source", "caddy"],
    ["none", svc("a.test"), "none", null],
  ] as const)("%s", (_name, s, mode, want) => {
    expect(groupKey(s, mode as GroupingMode)).toBe(want);
  });
});

describe("buildGroups", () => {
  const summary = (mode: GroupingMode, hosts: Service[]) =>
    buildGroups(hosts, mode).map((g) => [g.label, g.members.map((m) => m.hostname)]);

  it("gathers prefixes that only one host has under other, last", () => {
    const hosts = [svc("web.test"), svc("zed-1.test"), svc("api-b.test"), svc("api-a.test"), svc("zed-2.test")];
    expect(summary("prefix", hosts)).toEqual([
      ["api", ["api-a.test", "api-b.test"]],
      ["zed", ["zed-1.test", "zed-2.test"]],
      ["other", ["web.test"]],
    ]);
  });

  it("groups names and patterns of one domain together, sorted by label", () => {
    const hosts = [svc("web.shop.test"), svc("b.blog.test"), svc("^api-[a-z]+\\.shop\\.test$"), svc("api.shop.test")];
    expect(summary("domain", hosts)).toEqual([
      ["blog.test", ["b.blog.test"]],
      ["shop.test", ["^api-[a-z]+\\.shop\\.test$", "api.shop.test", "web.shop.test"]],
    ]);
  });

  it("without a mode every host is a group of its own", () => {
    expect(summary("none", [svc("b.test"), svc("a.test")])).toEqual([
      ["a.test", ["a.test"]],
      ["b.test", ["b.test"]],
    ]);
  });

  it("combines the members' counters into the group's health", () => {
    const [g] = buildGroups([svc("a.x.test", "docker", [10, 0]), svc("b.x.test", "docker", [10, 6]), svc("c.x.test")], "domain");
    expect(g?.stats).toMatchObject({ totalRequests: 20, errorCount: 6 });
    expect(g?.health).toBe("warning");
  });
});
