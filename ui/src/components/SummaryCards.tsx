import type { Stats, Topology } from "../lib/api";
import { formatErrorRate, formatUptime } from "../lib/format";

function Card({ label, value, hint }: { label: string; value: string; hint?: string }) {
  return (
    <div className="min-w-0 rounded-lg border border-slate-200 bg-white px-4 py-3 dark:border-slate-800 dark:bg-slate-900">
      <div className="text-xs font-medium tracking-wide text-slate-500 uppercase dark:text-slate-400">{label}</div>
      <div className="mt-1 truncate text-2xl font-semibold text-slate-900 tabular-nums dark:text-white" title={hint}>
        {value}
      </div>
    </div>
  );
}

export function SummaryCards({ topology, stats }: { topology: Topology; stats: Stats | undefined }) {
  const total = stats?.totalRequests ?? 0;
  return (
    <section aria-label="Summary" className="grid grid-cols-2 gap-3 sm:grid-cols-3 lg:grid-cols-5">
      <Card label="Runtime" value={topology.mode === "docker" ? "Docker" : "Host-native"} />
      <Card label="Total Requests" value={String(total)} />
      <Card label="Uptime" value={formatUptime(stats?.uptime ?? 0)} />
      <Card label="Active Routes" value={String(topology.routes?.length ?? 0)} />
      <Card label="Error Rate" value={formatErrorRate(stats?.hostStats, total)} />
    </section>
  );
}
