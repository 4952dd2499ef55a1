import { describe, expect, it } from "vitest";
import type { RequestRecord } from "./api";
import {
  ALL_REQUESTS,
  filterRequests,
  hostOptions,
  INITIAL_SORT,
  methodTone,
  nextSort,
  sortRequests,
  statusTone,
  type RequestFilter,
} from "./requests";

const now = 1_700_000_000_000;
const req = (id: number, over: Partial<RequestRecord>): RequestRecord => ({
  timestamp: now - id * 1000,
  method: "GET",
  hostname: "a.test",
  path: `/${id}`,
  status: 200,
  durationMs: 10,
  ...over,
});

const list = [
  req(1, { status: 404, durationMs: 1000 }),
  req(2, { status: 500, durationMs: 999.9, method: "POST", hostname: "b.test" }),
  req(3, { status: 204, durationMs: 99.9, hostname: "B.test" }),
  req(400, { status: 301, durationMs: 100, method: "DELETE" }),
];

describe("filterRequests", () => {
  const ids = (f: Partial<RequestFilter>) => filterRequests(list, { ...ALL_REQUESTS, ...f }, now).map((r) => r.path);
  it.each([
    ["all", {}, ["/1", "/2", "/3", "/400"]],
    ["4xx keeps 404 and drops 500", { status: "4xx" }, ["/1"]],
    ["5xx", { status: "5xx" }, ["/2"]],
    [">1s keeps exactly 1000 ms", { duration: ">1s" }, ["/1"]],
    ["<1s", { duration: "<1s" }, ["/2", "/3", "/400"]],
    ["<100ms", { duration: "<100ms" }, ["/3"]],
    ["method", { method: "POST" }, ["/2"]],
    ["host is exact", { host: "b.test" }, ["/2"]],
    ["5m drops older requests", { time: "5m" }, ["/1", "/2", "/3"]],
    ["filters combine", { host: "a.test", status: "3xx", time: "1h" }, ["/400"]],
  ] as [string, Partial<RequestFilter>, string[]][])("%s", (_name, f, want) => {
    expect(ids(f)).toEqual(want);
  });

  it("offers each host once, sorted", () => {
    expect(hostOptions(list)).toEqual(["B.test", "a.test", "b.test"]);
  });
});

describe("sorting", () => {
  it("starts newest first, reverses on the same column and starts other columns ascending", () => {
    expect(INITIAL_SORT).toEqual({ key: "time", desc: true });
    expect(nextSort(INITIAL_SORT, "time")).toEqual({ key: "time", desc: false });
    expect(nextSort(INITIAL_SORT, "status")).toEqual({ key: "status", desc: false });
    expect(nextSort({ key: "status", desc: false }, "time")).toEqual({ key: "time", desc: true });
  });

  it.each([
    ["time", false, ["/400", "/3", "/2", "/1"]],
    ["status", false, ["/3", "/400", "/1", "/2"]],
    ["duration", true, ["/1", "/2", "/400", "/3"]],
    ["method", false, ["/400", "/1", "/3", "/2"]],
  ] as const)("by %s (descending: %s)", (key, desc, want) => {
    expect(sortRequests(list, { key, desc }).map((r) => r.path)).toEqual(want);
  });
});

describe("tones", () => {
  it.each([
    [200, "green"],
    [299, "green"],
    [304, "amber"],
    [404, "orange"],
    [500, "red"],
  ] as const)("status %i is %s", (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });

  it.each([
    ["GET", "blue"],
    ["POST", "green"],
    ["PUT", "amber"],
    ["PATCH", "amber"],
    ["DELETE", "red"],
    ["OPTIONS", "grey"],
  ] as const)("method %s is %s", (method, tone) => {
    expect(methodTone(method)).toBe(tone);
  });
});
