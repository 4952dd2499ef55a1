import { SummaryCards } from "../components/SummaryCards";
import { TopologyGraph } from "../components/TopologyGraph";
import type { Stats, Topology } from "../lib/api";
import type { Prefs } from "../lib/prefs";

export function DashboardPage(props: {
  topology: Topology;
  stats: Stats | undefined;
  prefs: Prefs;
  setPref: <K extends keyof Prefs>(key: K, value: Prefs[K]) => void;
  dark: boolean;
  scale: number;
}) {
  return (
    <div className="flex h-full flex-col gap-4 p-4">
      <SummaryCards topology={props.topology} stats={props.stats} />
      <section
        aria-label="Topology"
        className="min-h-[24rem] flex-1 overflow-hidden rounded-lg border border-slate-200 bg-white dark:border-slate-800 dark:bg-slate-900"
      >
        <TopologyGraph {...props} />
      </section>
    </div>
  );
}
