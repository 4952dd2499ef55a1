import { combineStats, healthOf, type Health } from "./health";
import type { RouteStats } from "./api";
import { byHostname, type Service } from "./services";

export type GroupingMode = "none" | "domain" | "source" | "prefix";

export const GROUPING_MODES: GroupingMode[] = ["none", "domain", "source", "prefix"];

export interface Group {
  key: string;
  label: string;
  members: Service[];
  stats?: RouteStats;
  health: Health;
}

// The key under which a service is grouped; null when the mode groups nothing.
export function groupKey(service: Service, mode: GroupingMode): string | null {
  switch (mode) {
    case "none":
      return null;
    case "source":
      return service.source;
    case "domain": {
      const labels = service.display.split(".");
      return labels.length <= 2 ? service.display : labels.slice(-2).join(".");
    }
    case "prefix": {
      const first = service.display.split(".")[0] ?? "";
      const dash = first.indexOf("-");
      return dash < 0 ? first : first.slice(0, dash);
    }
  }
}

const OTHER_KEY = "\u0000other";

function makeGroup(key: string, label: string, members: Service[]): Group {
  members.sort(byHostname);
  const stats = combineStats(members.map((m) => m.hostStats));
  return { key, label, members, stats, health: healthOf(stats) };
}

// Groups sorted by label, members by hostname. Without a grouping mode every
// service is a group of its own. In prefix mode the prefixes that only one
// service has are gathered in one group "other", placed last.
export function buildGroups(services: Service[], mode: GroupingMode): Group[] {
  if (mode === "none") {
    return [...services].sort(byHostname).map((s) => makeGroup(`host:${s.hostname}`, s.hostname, [s]));
  }
  const byKey = new Map<string, Service[]>();
  for (const s of services) {
    const key = groupKey(s, mode) ?? "";
    const list = byKey.get(key);
    if (list) list.push(s);
    else byKey.set(key, [s]);
  }
  const groups: Group[] = [];
  const singles: Service[] = [];
  for (const [key, members] of byKey) {
    if (mode === "prefix" && members.length === 1) singles.push(...members);
    else groups.push(makeGroup(key, key, members));
  }
  groups.sort((a, b) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
  if (singles.length > 0) groups.push(makeGroup(OTHER_KEY, "other", singles));
  return groups;
}
