import type { Edge, MarkerType, Node } from "@xyflow/react";
import type { RouteStats, Stats, Topology } from "./api";
import { matchesFilter, type ServiceFilter } from "./filters";
import { formatCount } from "./format";
import { buildGroups, type Group, type GroupingMode } from "./grouping";
import { combineStats, edgeColor, healthOf } from "./health";
import type { MatchMode } from "./prefs";
import { byHostname, servicesOf, type Service } from "./services";

// The graph's grid before scaling: five columns, rows 90 apart.
export const COLUMN_X = [0, 220, 460, 720, 980] as const;
export const ROW_HEIGHT = 90;
export const FIRST_SERVICE_Y = 10;
// Grouping, filters and the toolbar start above this many hosts.
export const GROUPING_THRESHOLD = 5;

// The wildcard that local HTTPS is served under by default.
export const DEFAULT_WILDCARD = "*.localtest.me";

export type FixedKind = "client" | "sni" | "redirect" | "https" | "traefik";

export interface FixedNodeData extends Record<string, unknown> {
  kind: FixedKind;
  title: string;
  subtitle: string;
  port?: string;
  detail?: string;
  running?: boolean;
}

export interface ServiceNodeData extends Record<string, unknown> {
  service: Service;
  dim: boolean;
}

export interface GroupNodeData extends Record<string, unknown> {
  group: Group;
  expanded: boolean;
  dim: boolean;
}

export type GraphNode =
  | Node<FixedNodeData, "fixed">
  | Node<ServiceNodeData, "service">
  | Node<GroupNodeData, "hostGroup">;

export interface GraphInput {
  topology: Topology;
  stats?: Stats;
  scale: number;
  grouping: GroupingMode;
  expanded: ReadonlySet<string>;
  filter: ServiceFilter;
  matchMode: MatchMode;
}

export interface Graph {
  nodes: GraphNode[];
  edges: Edge[];
  services: Service[];
  grouped: boolean;
}

const ARROW = "arrowclosed" as MarkerType;
const FIXED_EDGE_COLOR = "#64748b";
export const DIM_NODE = 0.2;
const DIM_EDGE = 0.12;

const port = (n: number) => `:${n}`;

function fixedEdge(source: string, target: string, label?: string): Edge {
  return {
    id: `${source}->${target}`,
    source,
    target,
    animated: true,
    label,
    style: { stroke: FIXED_EDGE_COLOR, strokeWidth: 1.5 },
    markerEnd: { type: ARROW, color: FIXED_EDGE_COLOR },
  };
}

// An arrow towards a host or a group, coloured and labelled by its traffic.
function trafficEdge(source: string, target: string, stats: RouteStats | undefined, dim: boolean): Edge {
  const color = edgeColor(stats);
  return {
    id: `${source}->${target}`,
    source,
    target,
    animated: true,
    label: stats && stats.totalRequests > 0 ? `${formatCount(stats.totalRequests)} req` : undefined,
    style: { stroke: color, strokeWidth: stats ? 2 : 1.25, opacity: dim ? DIM_EDGE : 1 },
    labelStyle: dim ? { opacity: DIM_EDGE } : undefined,
    labelBgStyle: dim ? { opacity: DIM_EDGE } : undefined,
    markerEnd: { type: ARROW, color },
  };
}

function fixedNodes(t: Topology, x: (col: number) => number, y: (v: number) => number): [GraphNode[], Edge[]] {
  const nodes: GraphNode[] = [];
  const edges: Edge[] = [];
  const fixed = (id: string, col: number, top: number, data: FixedNodeData) =>
    nodes.push({ id, type: "fixed", position: { x: x(col), y: y(top) }, data });

  const sni = t.sniRouter;
  fixed("client-https", 0, 60, {
    kind: "client",
    title: "Browser",
    subtitle: "HTTPS",
    port: port(sni ? sni.listenPort : t.httpsServer.port),
  });
  fixed("client-http", 0, 200, { kind: "client", title: "Browser", subtitle: "HTTP", port: port(t.httpRedirect.port) });
  if (sni) {
    fixed("sni", 1, 60, {
      kind: "sni",
      title: "SNI Router",
      subtitle: "TLS routing",
      port: `${port(sni.port)} (${port(sni.listenPort)})`,
    });
  }
  fixed("redirect", 1, 200, {
    kind: "redirect",
    title: "HTTP Redirect",
    subtitle: "301 -> HTTPS",
    port: `${port(t.httpRedirect.port)} (${port(t.httpRedirect.redirectPort)})`,
  });
  fixed("https", 2, 60, { kind: "https", title: "HTTPS Server", subtitle: "Reverse proxy", port: port(t.httpsServer.port) });
  const traefikIp = t.traefik?.ip;
  if (sni || traefikIp) {
    fixed("traefik", 2, 200, {
      kind: "traefik",
      title: "Traefik",
      detail: traefikIp ? `${traefikIp}:${t.traefik.port}` : "Not Running",
      subtitle: "TCP passthrough",
      running: Boolean(traefikIp),
    });
  }

  if (sni) {
    edges.push(fixedEdge("client-https", "sni"));
    edges.push(fixedEdge("sni", "https", DEFAULT_WILDCARD));
    if (nodes.some((n) => n.id === "traefik")) {
      edges.push(fixedEdge("sni", "traefik", t.traefik?.domains?.[0] ?? "passthrough"));
    }
  } else {
    edges.push(fixedEdge("client-https", "https"));
  }
  edges.push(fixedEdge("client-http", "redirect"));
  return [nodes, edges];
}

// Narrows a group to the hosts that pass the filter ("hide"), recomputing its counters.
function narrow(group: Group, keep: (s: Service) => boolean): Group {
  const members = group.members.filter(keep);
  if (members.length === group.members.length) return group;
  const stats = combineStats(members.map((m) => m.hostStats));
  return { ...group, members, stats, health: healthOf(stats) };
}

export function buildGraph(input: GraphInput): Graph {
  const { topology, scale } = input;
  const x = (col: number) => (COLUMN_X[col] ?? 0) * scale;
  const y = (v: number) => v * scale;
  const rowY = (row: number) => y(FIRST_SERVICE_Y + row * ROW_HEIGHT);
  const [nodes, edges] = fixedNodes(topology, x, y);
  const services = servicesOf(topology, input.stats);
  const grouped = services.length > GROUPING_THRESHOLD;

  const serviceNode = (s: Service, col: number, row: number, from: string, dim: boolean) => {
    const id = `svc:${s.hostname}`;
    nodes.push({ id, type: "service", position: { x: x(col), y: rowY(row) }, data: { service: s, dim } });
    edges.push(trafficEdge(from, id, s.edgeStats, dim));
  };

  if (!grouped) {
    [...services].sort(byHostname).forEach((s, i) => serviceNode(s, 3, i, "https", false));
    return { nodes, edges, services, grouped };
  }

  const matches = (s: Service) => matchesFilter(s, input.filter);
  const hide = input.matchMode === "hide";
  let groups = buildGroups(services, input.grouping);
  if (hide) groups = groups.map((g) => narrow(g, matches)).filter((g) => g.members.length > 0);

  let row = 0;
  for (const g of groups) {
    if (g.members.length === 1) {
      const s = g.members[0]!;
      serviceNode(s, 3, row, "https", !hide && !matches(s));
      row += 1;
      continue;
    }
    const id = `grp:${g.key}`;
    const expanded = input.expanded.has(g.key);
    const dim = !hide && !g.members.some(matches);
    nodes.push({ id, type: "hostGroup", position: { x: x(3), y: rowY(row) }, data: { group: g, expanded, dim } });
    edges.push(trafficEdge("https", id, g.stats, dim));
    if (expanded) {
      g.members.forEach((s, i) => serviceNode(s, 4, row + i, id, !hide && !matches(s)));
      row += g.members.length;
    }
    row += 1;
  }
  return { nodes, edges, services, grouped };
}
