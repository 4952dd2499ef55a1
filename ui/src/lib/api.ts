// The documents of the dashboard API, as the server writes them.

export interface Topology {
  mode: string;
  sniRouter: { listenPort: number; port: number } | null;
  httpsServer: { port: number };
  httpRedirect: { port: number; redirectPort: number };
  traefik: { ip: string | null; port: number; domains: string[] | null };
  routes: TopologyRoute[] | null;
  containers?: unknown[] | null;
  staticRoutes?: unknown[] | null;
  tcpRoutes?: unknown[] | null;
}

export interface TopologyRoute {
  hostname: string;
  path: string;
  target: string;
  stripPath: boolean;
  source: string;
  containerName?: string;
}

export interface RouteStats {
  totalRequests: number;
  errorCount: number;
  avgDurationMs: number;
  lastRequestAt: number;
}

export interface Stats {
  totalRequests: number;
  uptime: number;
  hostStats: Record<string, RouteStats>;
  edgeStats: Record<string, RouteStats>;
}

export interface RequestRecord {
  timestamp: number;
  method: string;
  hostname: string;
  path: string;
  target?: string;
  status: number;
  durationMs: number;
}

// The key under which the statistics count a host sent to a target.
export function edgeKey(hostname: string, target: string): string {
  return `${hostname}->${target}`;
}

// Fetches one API document; any failure (network, status, a body that is not
// JSON) rejects, and the pollers keep their last data.
export async function fetchJSON<T>(path: string, signal?: AbortSignal): Promise<T> {
  const res = await fetch(path, { signal, cache: "no-store" });
  if (!res.ok) throw new Error(`${path}: ${res.status}`);
  return (await res.json()) as T;
}

export const fetchTopology = (signal?: AbortSignal) => fetchJSON<Topology>("/api/topology", signal);
export const fetchStats = (signal?: AbortSignal) => fetchJSON<Stats>("/api/stats", signal);
export const fetchRequests = (signal?: AbortSignal) =>
  fetchJSON<RequestRecord[]>("/api/requests?limit=1000", signal);
