import type { RouteStats } from "./api";

// Uptime as the summary card shows it: 42s, 17m, 1h 2m.
export function formatUptime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

// A request count, in thousands with one decimal from 1000 on (1234 is 1.2k).
export function formatCount(n: number): string {
  return n >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(n);
}

// Errors over all hosts as a share of all requests, with one decimal.
export function formatErrorRate(hostStats: Record<string, RouteStats> | null | undefined, total: number): string {
  if (!total) return "0.0%";
  let errors = 0;
  for (const s of Object.values(hostStats ?? {})) errors += s.errorCount;
  return `${((errors / total) * 100).toFixed(1)}%`;
}

export function formatMs(ms: number): string {
  return `${Math.round(ms)}ms`;
}

// How long ago a moment was, as the request table's "Ago" column writes it.
export function formatAgo(timestamp: number, now: number): string {
  const s = Math.floor((now - timestamp) / 1000);
  if (s < 5) return "just now";
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

const pad = (n: number) => String(n).padStart(2, "0");

// Local wall-clock time on the 24-hour clock.
export function formatClock(timestamp: number): string {
  const d = new Date(timestamp);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// Local date and time in full, for the hover text.
export function formatDateTime(timestamp: number): string {
  const d = new Date(timestamp);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${formatClock(timestamp)}`;
}
