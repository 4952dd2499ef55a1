import type { RequestRecord } from "./api";

export const TIME_OPTIONS = ["all", "5m", "15m", "30m", "1h", "6h", "1d", "1w"] as const;
export const METHOD_OPTIONS = ["ALL", "GET", "POST", "PUT", "PATCH", "DELETE"] as const;
export const STATUS_OPTIONS = ["ALL", "2xx", "3xx", "4xx", "5xx"] as const;
export const DURATION_OPTIONS = ["ALL", "<100ms", "<500ms", "<1s", ">1s"] as const;

export type TimeOption = (typeof TIME_OPTIONS)[number];
export type StatusOption = (typeof STATUS_OPTIONS)[number];
export type DurationOption = (typeof DURATION_OPTIONS)[number];

export interface RequestFilter {
  time: TimeOption;
  method: string;
  host: string;
  status: StatusOption;
  duration: DurationOption;
}

export const ALL_REQUESTS: RequestFilter = { time: "all", method: "ALL", host: "ALL", status: "ALL", duration: "ALL" };

const MINUTE = 60_000;
const SPAN_MS: Record<Exclude<TimeOption, "all">, number> = {
  "5m": 5 * MINUTE,
  "15m": 15 * MINUTE,
  "30m": 30 * MINUTE,
  "1h": 60 * MINUTE,
  "6h": 360 * MINUTE,
  "1d": 1440 * MINUTE,
  "1w": 7 * 1440 * MINUTE,
};

function durationPasses(ms: number, option: DurationOption): boolean {
  switch (option) {
    case "ALL":
      return true;
    case "<100ms":
      return ms < 100;
    case "<500ms":
      return ms < 500;
    case "<1s":
      return ms < 1000;
    case ">1s":
      return ms >= 1000;
  }
}

export function requestPasses(r: RequestRecord, f: RequestFilter, now: number): boolean {
  if (f.time !== "all" && now - r.timestamp > SPAN_MS[f.time]) return false;
  if (f.method !== "ALL" && r.method !== f.method) return false;
  if (f.host !== "ALL" && r.hostname !== f.host) return false;
  if (f.status !== "ALL" && Math.floor(r.status / 100) !== Number(f.status[0])) return false;
  return durationPasses(r.durationMs, f.duration);
}

export function filterRequests(list: RequestRecord[], f: RequestFilter, now: number): RequestRecord[] {
  return list.filter((r) => requestPasses(r, f, now));
}

// Every hostname of the loaded requests, sorted, for the Host filter.
export function hostOptions(list: RequestRecord[]): string[] {
  return [...new Set(list.map((r) => r.hostname))].sort();
}

export type SortKey = "time" | "method" | "host" | "path" | "status" | "duration";
export interface Sort {
  key: SortKey;
  desc: boolean;
}

export const INITIAL_SORT: Sort = { key: "time", desc: true };

// Clicking the sorted column reverses it; another column starts descending
// for time and ascending otherwise.
export function nextSort(current: Sort, clicked: SortKey): Sort {
  if (current.key === clicked) return { key: clicked, desc: !current.desc };
  return { key: clicked, desc: clicked === "time" };
}

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

function compare(a: RequestRecord, b: RequestRecord, key: SortKey): number {
  switch (key) {
    case "time":
      return a.timestamp - b.timestamp;
    case "status":
      return a.status - b.status;
    case "duration":
      return a.durationMs - b.durationMs;
    case "method":
      return collator.compare(a.method, b.method);
    case "host":
      return collator.compare(a.hostname, b.hostname);
    case "path":
      return collator.compare(a.path, b.path);
  }
}

export function sortRequests(list: RequestRecord[], sort: Sort): RequestRecord[] {
  const sign = sort.desc ? -1 : 1;
  return [...list].sort((a, b) => sign * compare(a, b, sort.key));
}

export type Tone = "green" | "amber" | "orange" | "red" | "blue" | "grey";

export function statusTone(status: number): Tone {
  if (status < 300) return "green";
  if (status < 400) return "amber";
  if (status < 500) return "orange";
  return "red";
}

export function methodTone(method: string): Tone {
  switch (method) {
    case "GET":
      return "blue";
    case "POST":
      return "green";
    case "PUT":
    case "PATCH":
      return "amber";
    case "DELETE":
      return "red";
    default:
      return "grey";
  }
}
