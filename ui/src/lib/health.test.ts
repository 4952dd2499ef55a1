import { describe, expect, it } from "vitest";
import type { RouteStats } from "./api";
import { combineStats, edgeColor, healthOf, HEALTH_COLOR, IDLE_EDGE_COLOR } from "./health";

const stats = (totalRequests: number, errorCount: number, avgDurationMs = 10, lastRequestAt = 0): RouteStats => ({
  totalRequests,
  errorCount,
  avgDurationMs,
  lastRequestAt,
});

describe("healthOf", () => {
  it.each([
    ["no counters", undefined, "idle"],
    ["no errors", stats(100, 0), "healthy"],
    ["exactly 10% errors", stats(100, 10), "healthy"],
    ["11% errors", stats(100, 11), "warning"],
    ["exactly 50% errors", stats(100, 50), "warning"],
    ["51% errors", stats(100, 51), "error"],
    ["zero requests with an error counted", stats(0, 1), "error"],
  ] as const)("%s", (_name, s, want) => {
    expect(healthOf(s)).toBe(want);
  });
});

describe("edgeColor", () => {
  it("is indigo without counters and the health colour with them", () => {
    expect(edgeColor(undefined)).toBe(IDLE_EDGE_COLOR);
    expect(edgeColor(stats(10, 0))).toBe(HEALTH_COLOR.healthy);
    expect(edgeColor(stats(100, 11))).toBe(HEALTH_COLOR.warning);
    expect(edgeColor(stats(100, 51))).toBe(HEALTH_COLOR.error);
  });
});

describe("combineStats", () => {
  it("sums counts, weights the mean duration by requests and keeps the latest time", () => {
    expect(combineStats([stats(1, 0, 10, 500), undefined, stats(3, 2, 30, 200)])).toEqual(stats(4, 2, 25, 500));
  });
  it("is undefined when no member has counters", () => {
    expect(combineStats([undefined, undefined])).toBeUndefined();
  });
});
