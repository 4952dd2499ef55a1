import { describe, expect, it } from "vitest";
import { formatAgo, formatClock, formatCount, formatErrorRate, formatMs, formatUptime } from "./format";

describe("formatUptime", () => {
  it.each([
    [0, "0s"],
    [59, "59s"],
    [60, "1m"],
    [3599, "59m"],
    [3600, "1h 0m"],
    [3725, "1h 2m"],
    [90061, "25h 1m"],
  ])("%i s reads %s", (sec, want) => {
    expect(formatUptime(sec)).toBe(want);
  });
});

describe("formatCount", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1.0k"],
    [1234, "1.2k"],
    [15960, "16.0k"],
  ])("%i reads %s", (n, want) => {
    expect(formatCount(n)).toBe(want);
  });
});

describe("formatErrorRate", () => {
  const host = (errorCount: number) => ({ totalRequests: 0, errorCount, avgDurationMs: 0, lastRequestAt: 0 });
  it.each([
    ["no requests", {}, 0, "0.0%"],
    ["no requests and no statistics", null, 0, "0.0%"],
    ["errors summed over hosts", { a: host(1), b: host(2) }, 8, "37.5%"],
    ["one decimal", { a: host(1) }, 3, "33.3%"],
  ] as const)("%s", (_name, hosts, total, want) => {
    expect(formatErrorRate(hosts, total)).toBe(want);
  });
});

describe("time texts", () => {
  const now = 1_700_000_000_000;
  it.each([
    [0, "just now"],
    [4_999, "just now"],
    [5_000, "5s ago"],
    [59_999, "59s ago"],
    [60_000, "1m ago"],
    [3_600_000, "1h ago"],
    [86_400_000 * 3, "3d ago"],
  ])("%i ms ago reads %s", (age, want) => {
    expect(formatAgo(now - age, now)).toBe(want);
  });

  it("writes the local clock on 24 hours and whole milliseconds", () => {
    expect(formatClock(new Date(2024, 0, 2, 15, 4, 5).getTime())).toBe("15:04:05");
    expect(formatMs(12.6)).toBe("13ms");
  });
});
