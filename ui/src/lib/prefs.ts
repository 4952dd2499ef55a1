import { GROUPING_MODES, type GroupingMode } from "./grouping";

// Display preferences, kept in the browser's local storage.

export type Theme = "light" | "dark" | "system";
export type MatchMode = "hide" | "spotlight";

export const FONT_SIZES = [100, 120, 150, 200] as const;
export type FontSize = (typeof FONT_SIZES)[number];

export interface Prefs {
  theme: Theme;
  fontSize: FontSize;
  grouping: GroupingMode;
  matchMode: MatchMode;
}

export const PREF_KEYS = {
  theme: "proxy-theme",
  fontSize: "proxy-font-size",
  grouping: "proxy-flow-grouping",
  matchMode: "proxy-flow-match-mode",
} as const satisfies Record<keyof Prefs, string>;

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function oneOf<T extends string | number>(values: readonly T[], raw: string | null, fallback: T): T {
  return values.find((v) => String(v) === raw) ?? fallback;
}

// Any value that is not one of the offered ones reads as the default.
export function readPrefs(store: KeyValueStore | null): Prefs {
  const get = (key: string) => {
    try {
      return store?.getItem(key) ?? null;
    } catch {
      return null;
    }
  };
  return {
    theme: oneOf<Theme>(["light", "dark", "system"], get(PREF_KEYS.theme), "system"),
    fontSize: oneOf<FontSize>(FONT_SIZES, get(PREF_KEYS.fontSize), 100),
    grouping: oneOf<GroupingMode>(GROUPING_MODES, get(PREF_KEYS.grouping), "domain"),
    matchMode: oneOf<MatchMode>(["hide", "spotlight"], get(PREF_KEYS.matchMode), "hide"),
  };
}

export function writePref<K extends keyof Prefs>(store: KeyValueStore | null, key: K, value: Prefs[K]): void {
  try {
    store?.setItem(PREF_KEYS[key], String(value));
  } catch {
    // Storage may be full or forbidden (private windows); the choice still applies for this visit.
  }
}

export function isDark(theme: Theme, systemPrefersDark: boolean): boolean {
  return theme === "dark" || (theme === "system" && systemPrefersDark);
}
