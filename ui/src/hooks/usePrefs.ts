import { useCallback, useEffect, useLayoutEffect, useState } from "react";
import { isDark, readPrefs, writePref, type Prefs } from "../lib/prefs";

const storage = (): Storage | null => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

const darkQuery = () => window.matchMedia?.("(prefers-color-scheme: dark)");

// The display preferences: read once from local storage, stored at once on
// every change, and applied to the document (dark class, root font size and
// the --ui-scale variable that the graph reads).
export function usePrefs() {
  const [prefs, setPrefs] = useState<Prefs>(() => readPrefs(storage()));
  const [systemDark, setSystemDark] = useState(() => darkQuery()?.matches ?? false);

  useEffect(() => {
    const q = darkQuery();
    if (!q) return;
    const onChange = (e: MediaQueryListEvent) => setSystemDark(e.matches);
    q.addEventListener("change", onChange);
    return () => q.removeEventListener("change", onChange);
  }, []);

  const dark = isDark(prefs.theme, systemDark);
  useLayoutEffect(() => {
    const root = document.documentElement;
    root.classList.toggle("dark", dark);
    root.style.colorScheme = dark ? "dark" : "light";
  }, [dark]);

  useLayoutEffect(() => {
    const root = document.documentElement;
    root.style.fontSize = `${prefs.fontSize}%`;
    root.style.setProperty("--ui-scale", String(prefs.fontSize / 100));
  }, [prefs.fontSize]);

  const setPref = useCallback(<K extends keyof Prefs>(key: K, value: Prefs[K]) => {
    writePref(storage(), key, value);
    setPrefs((p) => ({ ...p, [key]: value }));
  }, []);

  return { prefs, setPref, dark, scale: prefs.fontSize / 100 };
}
