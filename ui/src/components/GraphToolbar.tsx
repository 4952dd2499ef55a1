import type { RefObject } from "react";
import { SOURCE_KINDS, SOURCE_LABEL, isFiltering, toggle, type FilterCounts, type ServiceFilter } from "../lib/filters";
import type { GroupingMode } from "../lib/grouping";
import { HEALTH_COLOR, HEALTH_LABEL, HEALTH_ORDER } from "../lib/health";
import type { MatchMode } from "../lib/prefs";
import { SearchIcon } from "./icons";
import { Segmented } from "./Segmented";

const GROUPINGS: { value: GroupingMode; label: string }[] = [
  { value: "none", label: "None" },
  { value: "domain", label: "Domain" },
  { value: "source", label: "Source" },
  { value: "prefix", label: "Prefix" },
];

function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex items-center gap-2">
      <span className="text-xs font-medium text-slate-500 dark:text-slate-400">{label}</span>
      {children}
    </div>
  );
}

const Count = ({ n }: { n: number }) => <span className="ml-1 text-[0.7rem] tabular-nums opacity-60">{n}</span>;

export function GraphToolbar({
  grouping,
  setGrouping,
  filter,
  setFilter,
  counts,
  matchMode,
  setMatchMode,
  searchRef,
}: {
  grouping: GroupingMode;
  setGrouping: (m: GroupingMode) => void;
  filter: ServiceFilter;
  setFilter: (f: ServiceFilter) => void;
  counts: FilterCounts;
  matchMode: MatchMode;
  setMatchMode: (m: MatchMode) => void;
  searchRef: RefObject<HTMLInputElement | null>;
}) {
  return (
    <div className="flex flex-wrap items-center gap-x-3 gap-y-2 border-b border-slate-200 px-3 py-2 dark:border-slate-800">
      <Field label="Group by">
        <Segmented size="xs" label="Group by" value={grouping} options={GROUPINGS} onChange={setGrouping} />
      </Field>
      <label className="relative flex items-center">
        <SearchIcon className="pointer-events-none absolute left-2 text-sm text-slate-400" />
        <input
          ref={searchRef}
          type="search"
          value={filter.search}
          onChange={(e) => setFilter({ ...filter, search: e.target.value })}
          placeholder="Search hosts"
          aria-label="Search hosts"
          className="w-40 rounded-md border border-slate-200 bg-white py-1 pr-2 pl-7 text-xs outline-none placeholder:text-slate-400 focus:border-indigo-400 focus:ring-2 focus:ring-indigo-500/20 dark:border-slate-700 dark:bg-slate-800"
        />
        {!filter.search && (
          <kbd className="pointer-events-none absolute right-2 rounded border border-slate-200 px-1 text-[0.6rem] text-slate-400 dark:border-slate-600">
            F
          </kbd>
        )}
      </label>
      <Field label="Source">
        <Segmented
          size="xs"
          label="Source"
          value={filter.source}
          options={SOURCE_KINDS.map((k) => ({
            value: k,
            label: (
              <>
                {SOURCE_LABEL[k]}
                <Count n={counts.source[k]} />
              </>
            ),
            disabled: counts.source[k] === 0,
          }))}
          onChange={(v) => setFilter({ ...filter, source: toggle(filter.source, v) })}
        />
      </Field>
      <Field label="Health">
        <Segmented
          size="xs"
          label="Health"
          value={filter.health}
          options={HEALTH_ORDER.map((h) => ({
            value: h,
            label: (
              <span className="inline-flex items-center gap-1">
                <span className="h-2 w-2 rounded-full" style={{ backgroundColor: HEALTH_COLOR[h] }} />
                {HEALTH_LABEL[h]}
                <Count n={counts.health[h]} />
              </span>
            ),
            disabled: counts.health[h] === 0,
          }))}
          onChange={(v) => setFilter({ ...filter, health: toggle(filter.health, v) })}
        />
      </Field>
      <Field label="Non-matches">
        <Segmented
          size="xs"
          label="Non-matches"
          value={matchMode}
          options={[
            { value: "hide", label: "Hide" },
            { value: "spotlight", label: "Spotlight" },
          ]}
          onChange={setMatchMode}
        />
      </Field>
      {isFiltering(filter) && (
        <button
          type="button"
          onClick={() => setFilter({ search: "", source: null, health: null })}
          className="rounded-md px-2 py-1 text-xs font-medium text-indigo-600 hover:bg-indigo-50 dark:text-indigo-300 dark:hover:bg-indigo-500/15"
        >
          Clear
        </button>
      )}
    </div>
  );
}
