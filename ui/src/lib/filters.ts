import { HEALTH_ORDER, type Health } from "./health";
import { sourceKind, type Service, type SourceKind } from "./services";

export const SOURCE_KINDS: SourceKind[] = ["docker", "static", "traefik"];

export const SOURCE_LABEL: Record<SourceKind, string> = {
  docker: "Docker",
  static: "Static",
  traefik: "Traefik",
};

export interface ServiceFilter {
  search: string;
  source: SourceKind | null;
  health: Health | null;
}

export const NO_FILTER: ServiceFilter = { search: "", source: null, health: null };

export function isFiltering(f: ServiceFilter): boolean {
  return f.search.trim() !== "" || f.source !== null || f.health !== null;
}

export function matchesFilter(s: Service, f: ServiceFilter): boolean {
  const q = f.search.trim().toLowerCase();
  if (q && !s.hostname.toLowerCase().includes(q)) return false;
  if (f.source && sourceKind(s.source) !== f.source) return false;
  if (f.health && s.health !== f.health) return false;
  return true;
}

export interface FilterCounts {
  source: Record<SourceKind, number>;
  health: Record<Health, number>;
}

// How many hosts each source and health choice would keep.
export function filterCounts(services: Service[]): FilterCounts {
  const source = { docker: 0, static: 0, traefik: 0 };
  const health = Object.fromEntries(HEALTH_ORDER.map((h) => [h, 0])) as Record<Health, number>;
  for (const s of services) {
    source[sourceKind(s.source)]++;
    health[s.health]++;
  }
  return { source, health };
}

// A chosen source or health class that no host has any more is dropped, so a
// filter never hides everything after the traffic changed under it.
export function pruneFilter(f: ServiceFilter, counts: FilterCounts): ServiceFilter {
  const source = f.source && counts.source[f.source] > 0 ? f.source : null;
  const health = f.health && counts.health[f.health] > 0 ? f.health : null;
  return source === f.source && health === f.health ? f : { ...f, source, health };
}

// Choosing the chosen value again clears it.
export function toggle<T>(current: T | null, choice: T): T | null {
  return current === choice ? null : choice;
}
