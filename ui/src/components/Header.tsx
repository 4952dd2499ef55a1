import { PAGES, type PageKey } from "../lib/pages";
import { FONT_SIZES, type Prefs, type Theme } from "../lib/prefs";
import { LogoIcon, SettingsIcon } from "./icons";
import { Popover } from "./Popover";
import { Segmented } from "./Segmented";

const THEMES: { value: Theme; label: string }[] = [
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
  { value: "system", label: "System" },
];

export function Header({
  page,
  navigate,
  prefs,
  setPref,
}: {
  page: PageKey;
  navigate: (p: PageKey) => void;
  prefs: Prefs;
  setPref: <K extends keyof Prefs>(key: K, value: Prefs[K]) => void;
}) {
  return (
    <header className="flex h-14 shrink-0 items-center gap-6 border-b border-slate-200 bg-white px-4 dark:border-slate-800 dark:bg-slate-900">
      <a href="#/" className="flex items-center gap-2 text-slate-900 dark:text-white">
        <LogoIcon className="text-xl text-indigo-500" />
        <span className="text-lg font-semibold tracking-tight">kestle</span>
      </a>
      <nav className="flex gap-1" aria-label="Pages">
        {PAGES.map((p) => (
          <button
            key={p.key}
            type="button"
            aria-current={p.key === page ? "page" : undefined}
            onClick={() => navigate(p.key)}
            className={`rounded-md px-3 py-1.5 text-sm transition ${
              p.key === page
                ? "bg-indigo-50 font-medium text-indigo-700 dark:bg-indigo-500/15 dark:text-indigo-300"
                : "text-slate-600 hover:bg-slate-100 hover:text-slate-900 dark:text-slate-400 dark:hover:bg-slate-800 dark:hover:text-slate-100"
            }`}
          >
            {p.label}
          </button>
        ))}
      </nav>
      <Popover label="Settings" button={<SettingsIcon className="text-lg" />} className="ml-auto">
        <div className="flex w-max flex-col gap-3">
          <div>
            <div className="mb-1.5 text-xs font-medium text-slate-500 dark:text-slate-400">Theme</div>
            <Segmented label="Theme" value={prefs.theme} options={THEMES} onChange={(v) => setPref("theme", v)} />
          </div>
          <div>
            <div className="mb-1.5 text-xs font-medium text-slate-500 dark:text-slate-400">Font Size</div>
            <Segmented
              label="Font Size"
              value={prefs.fontSize}
              options={FONT_SIZES.map((s) => ({ value: s, label: `${s}%` }))}
              onChange={(v) => setPref("fontSize", v)}
            />
          </div>
        </div>
      </Popover>
    </header>
  );
}
