import { Header } from "./components/Header";
import { usePoller } from "./hooks/usePoller";
import { useHashPage } from "./hooks/useHashPage";
import { usePrefs } from "./hooks/usePrefs";
import { fetchStats, fetchTopology } from "./lib/api";
import { ActivityPage } from "./pages/ActivityPage";
import { ArchitecturePage } from "./pages/ArchitecturePage";
import { DashboardPage } from "./pages/DashboardPage";
import { EndpointsPage } from "./pages/EndpointsPage";
import { GlossaryPage } from "./pages/GlossaryPage";

export default function App() {
  const { prefs, setPref, dark, scale } = usePrefs();
  const [page, navigate] = useHashPage();
  const topology = usePoller(fetchTopology, 10_000);
  const stats = usePoller(fetchStats, 3_000);

  if (!topology.data) {
    return (
      <div className="flex h-full items-center justify-center text-slate-500 dark:text-slate-400">
        <div className="flex items-center gap-3">
          <span className="h-4 w-4 animate-spin rounded-full border-2 border-slate-300 border-t-indigo-500" />
          Loading proxy data...
        </div>
      </div>
    );
  }

  return (
    <div className="flex h-full flex-col">
      <Header page={page} navigate={navigate} prefs={prefs} setPref={setPref} />
      <main className="min-h-0 flex-1">
        {page === "dashboard" && (
          <DashboardPage
            topology={topology.data}
            stats={stats.data}
            prefs={prefs}
            setPref={setPref}
            dark={dark}
            scale={scale}
          />
        )}
        {page === "activity" && <ActivityPage topology={topology.data} stats={stats.data} scale={scale} />}
        {page === "architecture" && <ArchitecturePage mode={topology.data.mode} />}
        {page === "glossary" && <GlossaryPage />}
        {page === "endpoints" && <EndpointsPage />}
      </main>
    </div>
  );
}
