import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { ChevronIcon, SearchIcon } from "./icons";

// Options above this count get a search field.
const SEARCH_FROM = 10;

const shown = (v: string) => (v === "ALL" || v === "all" ? "All" : v);

function Highlight({ text, query }: { text: string; query: string }) {
  const i = query ? text.toLowerCase().indexOf(query.toLowerCase()) : -1;
  if (i < 0) return <>{text}</>;
  return (
    <>
      {text.slice(0, i)}
      <mark className="rounded-sm bg-amber-200 text-inherit dark:bg-amber-500/40">{text.slice(i, i + query.length)}</mark>
      {text.slice(i + query.length)}
    </>
  );
}

// A labelled drop-down list of filter values. Each option carries a second
// line saying what it does; arrow keys, Home and End move, Enter chooses,
// Escape closes.
export function FilterDropdown({
  name,
  value,
  options,
  onChange,
}: {
  name: string;
  value: string;
  options: readonly string[];
  onChange: (v: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const ref = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const id = useId();
  const searchable = options.length > SEARCH_FROM;
  const lower = name.toLowerCase();

  const visible = useMemo(() => {
    const q = query.trim().toLowerCase();
    return q ? options.filter((o) => shown(o).toLowerCase().includes(q)) : options;
  }, [options, query]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    setQuery("");
    setActive(Math.max(0, options.indexOf(value)));
    (searchable ? searchRef.current : listRef.current)?.focus();
    // Runs when the list opens, not on every change of the options.
  }, [open]);

  useEffect(() => {
    listRef.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView({ block: "nearest" });
  }, [active, open]);

  const choose = (v: string | undefined) => {
    if (v === undefined) return;
    onChange(v);
    setOpen(false);
  };

  const onKey = (e: KeyboardEvent) => {
    const last = visible.length - 1;
    const moves: Record<string, () => void> = {
      ArrowDown: () => setActive((a) => Math.min(last, a + 1)),
      ArrowUp: () => setActive((a) => Math.max(0, a - 1)),
      Home: () => setActive(0),
      End: () => setActive(Math.max(0, last)),
      Enter: () => choose(visible[active]),
      Escape: () => setOpen(false),
    };
    const move = moves[e.key];
    if (!move) return;
    e.preventDefault();
    move();
  };

  return (
    <div ref={ref} className="relative">
      <button
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={`${name}: ${shown(value)}`}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => {
          if (!open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
            e.preventDefault();
            setOpen(true);
          }
        }}
        className={`flex min-w-[8.5rem] items-center gap-2 rounded-md border bg-white px-3 py-1.5 text-left text-sm transition dark:bg-slate-900 ${
          value !== options[0]
            ? "border-indigo-300 ring-2 ring-indigo-500/15 dark:border-indigo-500/60"
            : "border-slate-200 hover:border-slate-300 dark:border-slate-700 dark:hover:border-slate-600"
        }`}
      >
        <span className="flex flex-col leading-tight">
          <span className="text-[0.65rem] font-medium tracking-wide text-slate-500 uppercase dark:text-slate-400">
            {name}
          </span>
          <span className="max-w-[12rem] truncate font-medium">{shown(value)}</span>
        </span>
        <ChevronIcon className={`ml-auto shrink-0 text-slate-400 transition-transform ${open ? "-rotate-90" : "rotate-90"}`} />
      </button>
      {open && (
        <div className="absolute top-full left-0 z-40 mt-1 w-64 rounded-lg border border-slate-200 bg-white shadow-lg dark:border-slate-700 dark:bg-slate-900">
          {searchable && (
            <div className="relative border-b border-slate-200 p-2 dark:border-slate-700">
              <SearchIcon className="pointer-events-none absolute top-1/2 left-4 -translate-y-1/2 text-sm text-slate-400" />
              <input
                ref={searchRef}
                value={query}
                onChange={(e) => {
                  setQuery(e.target.value);
                  setActive(0);
                }}
                onKeyDown={onKey}
                placeholder={`Search ${lower}s`}
                aria-label={`Search ${lower} options`}
                aria-controls={id}
                className="w-full rounded-md border border-slate-200 bg-white py-1 pr-2 pl-7 text-sm outline-none focus:border-indigo-400 dark:border-slate-700 dark:bg-slate-800"
              />
            </div>
          )}
          <ul
            ref={listRef}
            id={id}
            role="listbox"
            tabIndex={-1}
            aria-label={name}
            onKeyDown={onKey}
            className="max-h-72 overflow-y-auto p-1 outline-none"
          >
            {visible.length === 0 && (
              <li className="px-3 py-2 text-sm text-slate-500 dark:text-slate-400">No matching {lower}s</li>
            )}
            {visible.map((o, i) => (
              <li
                key={o}
                role="option"
                data-index={i}
                aria-selected={o === value}
                onMouseEnter={() => setActive(i)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => choose(o)}
                className={`cursor-pointer rounded-md px-3 py-1.5 ${
                  i === active ? "bg-slate-100 dark:bg-slate-800" : ""
                } ${o === value ? "text-indigo-700 dark:text-indigo-300" : ""}`}
              >
                <div className="truncate text-sm font-medium">
                  <Highlight text={shown(o)} query={query.trim()} />
                </div>
                <div className="text-xs text-slate-500 dark:text-slate-400">
                  {o === options[0] ? `Every ${lower} value` : `Filter by ${lower}`}
                </div>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
