export const PAGES = [
  { key: "dashboard", label: "Dashboard" },
  { key: "activity", label: "Activity" },
  { key: "architecture", label: "Architecture" },
  { key: "glossary", label: "Glossary" },
  { key: "endpoints", label: "Endpoints" },
] as const;

export type PageKey = (typeof PAGES)[number]["key"];

// "#/activity" names the Activity page; "#/" and anything unknown the dashboard.
export function pageFromHash(hash: string): PageKey {
  const key = hash.replace(/^#\/?/, "");
  return PAGES.find((p) => p.key === key)?.key ?? "dashboard";
}

export function hashOf(page: PageKey): string {
  return page === "dashboard" ? "#/" : `#/${page}`;
}
