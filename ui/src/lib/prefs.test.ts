import { describe, expect, it } from "vitest";
import { hashOf, pageFromHash } from "./pages";
import { isDark, PREF_KEYS, readPrefs, writePref, type KeyValueStore } from "./prefs";

const store = (values: Record<string, string>): KeyValueStore & { values: Record<string, string> } => ({
  values,
  getItem: (k) => values[k] ?? null,
  setItem: (k, v) => {
    values[k] = v;
  },
});

describe("readPrefs", () => {
  it("defaults to system theme, 100%, domain grouping and hiding", () => {
    expect(readPrefs(store({}))).toEqual({ theme: "system", fontSize: 100, grouping: "domain", matchMode: "hide" });
    expect(readPrefs(null).fontSize).toBe(100);
  });

  it.each([
    ["120", 120],
    ["200", 200],
    ["130", 100],
    ["abc", 100],
    ["", 100],
  ])("a stored font size of %j reads as %i", (raw, want) => {
    expect(readPrefs(store({ [PREF_KEYS.fontSize]: raw })).fontSize).toBe(want);
  });

  it("reads stored values and ignores unknown ones", () => {
    const s = store({ "proxy-theme": "dark", "proxy-flow-grouping": "prefix", "proxy-flow-match-mode": "dim" });
    expect(readPrefs(s)).toEqual({ theme: "dark", fontSize: 100, grouping: "prefix", matchMode: "hide" });
  });

  it("survives storage that throws", () => {
    const broken: KeyValueStore = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(readPrefs(broken).theme).toBe("system");
    expect(() => writePref(broken, "theme", "dark")).not.toThrow();
  });

  it("writes under the fixed keys", () => {
    const s = store({});
    writePref(s, "fontSize", 150);
    writePref(s, "matchMode", "spotlight");
    expect(s.values).toEqual({ "proxy-font-size": "150", "proxy-flow-match-mode": "spotlight" });
  });
});

describe("isDark", () => {
  it.each([
    ["dark", false, true],
    ["light", true, false],
    ["system", true, true],
    ["system", false, false],
  ] as const)("%s with a dark system preference %s", (theme, system, want) => {
    expect(isDark(theme, system)).toBe(want);
  });
});

describe("pages", () => {
  it.each([
    ["", "dashboard"],
    ["#/", "dashboard"],
    ["#/activity", "activity"],
    ["#/glossary", "glossary"],
    ["#/nothing", "dashboard"],
    ["#activity", "activity"],
  ])("%j shows %s", (hash, want) => {
    expect(pageFromHash(hash)).toBe(want);
  });

  it("writes fragments the pages read back", () => {
    expect(hashOf("dashboard")).toBe("#/");
    expect(pageFromHash(hashOf("endpoints"))).toBe("endpoints");
  });
});
