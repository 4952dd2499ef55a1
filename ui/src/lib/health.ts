import type { RouteStats } from "./api";

export type Health = "healthy" | "warning" | "error" | "idle";

export const HEALTH_ORDER: Health[] = ["healthy", "warning", "error", "idle"];

export const HEALTH_LABEL: Record<Health, string> = {
  healthy: "Healthy",
  warning: "Warning",
  error: "Error",
  idle: "Idle",
};

// Health of a host, an edge or a group: idle without counters, otherwise by
// the share of answers that were errors.
export function healthOf(stats: RouteStats | undefined | null): Health {
  if (!stats) return "idle";
  const ratio = stats.errorCount / Math.max(stats.totalRequests, 1);
  if (ratio > 0.5) return "error";
  if (ratio > 0.1) return "warning";
  return "healthy";
}

// Colours of the health classes (dots, arrows) in both themes.
export const HEALTH_COLOR: Record<Health, string> = {
  healthy: "#16a34a",
  warning: "#d97706",
  error: "#dc2626",
  idle: "#94a3b8",
};

// An arrow without counters is thin indigo; with counters it takes the health colour.
export const IDLE_EDGE_COLOR = "#6366f1";

export function edgeColor(stats: RouteStats | undefined | null): string {
  return stats ? HEALTH_COLOR[healthOf(stats)] : IDLE_EDGE_COLOR;
}

// Combined counters of several hosts: sums, a request-weighted mean duration
// and the latest request time; undefined when none of them has counters.
export function combineStats(list: (RouteStats | undefined)[]): RouteStats | undefined {
  let out: RouteStats | undefined;
  for (const s of list) {
    if (!s) continue;
    if (!out) {
      out = { ...s };
      continue;
    }
    const total = out.totalRequests + s.totalRequests;
    out.avgDurationMs =
      total > 0 ? (out.avgDurationMs * out.totalRequests + s.avgDurationMs * s.totalRequests) / total : 0;
    out.totalRequests = total;
    out.errorCount += s.errorCount;
    out.lastRequestAt = Math.max(out.lastRequestAt, s.lastRequestAt);
  }
  return out;
}
