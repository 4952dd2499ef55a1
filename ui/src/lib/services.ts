import { edgeKey, type RouteStats, type Stats, type Topology } from "./api";
import { displayHost } from "./displayHost";
import { healthOf, type Health } from "./health";

// One routed host as the graph shows it: the first route of the hostname wins.
export interface Service {
  hostname: string;
  display: string;
  source: string;
  target: string;
  health: Health;
  hostStats?: RouteStats;
  edgeStats?: RouteStats;
}

export function servicesOf(topology: Topology, stats: Stats | undefined): Service[] {
  const seen = new Set<string>();
  const out: Service[] = [];
  for (const r of topology.routes ?? []) {
    if (seen.has(r.hostname)) continue;
    seen.add(r.hostname);
    const hostStats = stats?.hostStats?.[r.hostname];
    out.push({
      hostname: r.hostname,
      display: displayHost(r.hostname),
      source: r.source,
      target: r.target,
      health: healthOf(hostStats),
      hostStats,
      edgeStats: stats?.edgeStats?.[edgeKey(r.hostname, r.target)],
    });
  }
  return out;
}

export type SourceKind = "docker" | "static" | "traefik";

// Routes from the routes file and from Traefik-style labels look their own;
// every other source (kestle and Caddy-style labels) looks like Docker.
export function sourceKind(source: string): SourceKind {
  return source === "static" || source === "traefik" ? source : "docker";
}

export const byHostname = (a: { hostname: string }, b: { hostname: string }) =>
  a.hostname < b.hostname ? -1 : a.hostname > b.hostname ? 1 : 0;
