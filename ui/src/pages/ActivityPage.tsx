import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useMemo, useRef, useState } from "react";
import { FilterDropdown } from "../components/FilterDropdown";
import { Segmented } from "../components/Segmented";
import { SummaryCards } from "../components/SummaryCards";
import { usePoller } from "../hooks/usePoller";
import { fetchRequests, type RequestRecord, type Stats, type Topology } from "../lib/api";
import { formatAgo, formatClock, formatDateTime, formatMs } from "../lib/format";
import {
  ALL_REQUESTS,
  DURATION_OPTIONS,
  filterRequests,
  hostOptions,
  INITIAL_SORT,
  METHOD_OPTIONS,
  methodTone,
  nextSort,
  sortRequests,
  STATUS_OPTIONS,
  statusTone,
  TIME_OPTIONS,
  type RequestFilter,
  type SortKey,
  type Tone,
} from "../lib/requests";

const ROW_PX = 32;
const OVERSCAN = 20;

const TONE: Record<Tone, string> = {
  green: "text-emerald-700 bg-emerald-50 dark:text-emerald-300 dark:bg-emerald-500/15",
  amber: "text-yellow-700 bg-yellow-50 dark:text-yellow-300 dark:bg-yellow-500/15",
  orange: "text-orange-700 bg-orange-50 dark:text-orange-300 dark:bg-orange-500/15",
  red: "text-red-700 bg-red-50 dark:text-red-300 dark:bg-red-500/15",
  blue: "text-sky-700 bg-sky-50 dark:text-sky-300 dark:bg-sky-500/15",
  grey: "text-slate-600 bg-slate-100 dark:text-slate-300 dark:bg-slate-700/60",
};

const COLUMNS: { key: SortKey; label: string; right?: boolean }[] = [
  { key: "time", label: "Time" },
  { key: "method", label: "Method" },
  { key: "host", label: "Host" },
  { key: "path", label: "Path" },
  { key: "status", label: "Status", right: true },
  { key: "duration", label: "Duration", right: true },
];
const GRID = "grid grid-cols-[6.5rem_5.5rem_minmax(8rem,1.2fr)_minmax(8rem,2fr)_4.5rem_5.5rem] gap-3 px-4";

// Re-renders every second while the "Ago" texts are shown.
function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, [ticking]);
  return ticking ? now : Date.now();
}

function Row({ r, ago, now }: { r: RequestRecord; ago: boolean; now: number }) {
  return (
    <>
      <span className="font-mono text-xs text-slate-500 tabular-nums dark:text-slate-400" title={formatDateTime(r.timestamp)}>
        {ago ? formatAgo(r.timestamp, now) : formatClock(r.timestamp)}
      </span>
      <span>
        <span className={`rounded px-1.5 py-0.5 font-mono text-[0.7rem] font-semibold ${TONE[methodTone(r.method)]}`}>
          {r.method}
        </span>
      </span>
      <span className="truncate" title={r.hostname}>
        {r.hostname}
      </span>
      <span className="truncate font-mono text-xs text-slate-600 dark:text-slate-300" title={r.path}>
        {r.path}
      </span>
      <span className="text-right">
        <span className={`rounded px-1.5 py-0.5 font-mono text-xs font-semibold tabular-nums ${TONE[statusTone(r.status)]}`}>
          {r.status}
        </span>
      </span>
      <span className="text-right font-mono text-xs text-slate-600 tabular-nums dark:text-slate-300">
        {formatMs(r.durationMs)}
      </span>
    </>
  );
}

function RequestTable({ requests, scale }: { requests: RequestRecord[]; scale: number }) {
  const [sort, setSort] = useState(INITIAL_SORT);
  const [ago, setAgo] = useState(false);
  const now = useNow(ago);
  const rows = useMemo(() => sortRequests(requests, sort), [requests, sort]);
  const scrollRef = useRef<HTMLDivElement>(null);
  const rowHeight = Math.round(ROW_PX * scale);
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => rowHeight,
    overscan: OVERSCAN,
  });
  useEffect(() => virtual.measure(), [rowHeight, virtual]);

  return (
    <section
      aria-label="Requests"
      className="flex min-h-[20rem] flex-1 flex-col overflow-hidden rounded-lg border border-slate-200 bg-white dark:border-slate-800 dark:bg-slate-900"
    >
      <div className="flex items-center gap-3 border-b border-slate-200 px-4 py-2.5 dark:border-slate-800">
        <h2 className="text-sm font-semibold text-slate-900 dark:text-white">Requests</h2>
        <Segmented
          size="xs"
          label="Time format"
          value={ago ? "ago" : "time"}
          options={[
            { value: "time", label: "Time" },
            { value: "ago", label: "Ago" },
          ]}
          onChange={(v) => setAgo(v === "ago")}
        />
        <span className="ml-auto text-xs text-slate-500 tabular-nums dark:text-slate-400" data-testid="result-count">
          {rows.length} results
        </span>
      </div>
      <div
        role="row"
        className={`${GRID} border-b border-slate-200 bg-slate-50 py-2 text-xs font-medium text-slate-500 dark:border-slate-800 dark:bg-slate-800/50 dark:text-slate-400`}
      >
        {COLUMNS.map((c) => (
          <button
            key={c.key}
            type="button"
            role="columnheader"
            aria-sort={sort.key === c.key ? (sort.desc ? "descending" : "ascending") : "none"}
            onClick={() => setSort((s) => nextSort(s, c.key))}
            className={`flex items-center gap-1 hover:text-slate-900 dark:hover:text-white ${c.right ? "justify-end" : ""} ${
              sort.key === c.key ? "text-slate-900 dark:text-white" : ""
            }`}
          >
            {c.label}
            {sort.key === c.key && <span aria-hidden="true">{sort.desc ? "↓" : "↑"}</span>}
          </button>
        ))}
      </div>
      <div ref={scrollRef} className="min-h-0 flex-1 overflow-y-auto" data-testid="request-rows">
        {rows.length === 0 ? (
          <p className="px-4 py-10 text-center text-sm text-slate-500 dark:text-slate-400">
            No requests match the current filters.
          </p>
        ) : (
          <div role="rowgroup" style={{ height: virtual.getTotalSize(), position: "relative" }}>
            {virtual.getVirtualItems().map((item) => {
              const r = rows[item.index]!;
              return (
                <div
                  key={item.key}
                  role="row"
                  data-testid="request-row"
                  className={`${GRID} absolute inset-x-0 items-center border-b border-slate-100 text-sm hover:bg-slate-50 dark:border-slate-800/70 dark:hover:bg-slate-800/40`}
                  style={{ height: rowHeight, transform: `translateY(${item.start}px)` }}
                >
                  <Row r={r} ago={ago} now={now} />
                </div>
              );
            })}
          </div>
        )}
      </div>
    </section>
  );
}

export function ActivityPage({ topology, stats, scale }: { topology: Topology; stats: Stats | undefined; scale: number }) {
  const { data } = usePoller(fetchRequests, 2_000);
  const requests = useMemo(() => data ?? [], [data]);
  const [filter, setFilter] = useState<RequestFilter>(ALL_REQUESTS);
  const hosts = useMemo(() => ["ALL", ...hostOptions(requests)], [requests]);
  // The time filter compares against the moment of each refresh.
  const shown = useMemo(() => filterRequests(requests, filter, Date.now()), [requests, filter]);
  const set = <K extends keyof RequestFilter>(k: K) => (v: string) => setFilter((f) => ({ ...f, [k]: v }));

  return (
    <div className="flex h-full flex-col gap-4 p-4">
      <SummaryCards topology={topology} stats={stats} />
      <div className="flex flex-wrap gap-2" role="group" aria-label="Request filters">
        <FilterDropdown name="Time" value={filter.time} options={TIME_OPTIONS} onChange={set("time")} />
        <FilterDropdown name="Method" value={filter.method} options={METHOD_OPTIONS} onChange={set("method")} />
        <FilterDropdown name="Host" value={filter.host} options={hosts} onChange={set("host")} />
        <FilterDropdown name="Status" value={filter.status} options={STATUS_OPTIONS} onChange={set("status")} />
        <FilterDropdown name="Duration" value={filter.duration} options={DURATION_OPTIONS} onChange={set("duration")} />
      </div>
      <RequestTable requests={shown} scale={scale} />
    </div>
  );
}
