import {
  applyNodeChanges,
  Background,
  Controls,
  Panel,
  ReactFlow,
  ReactFlowProvider,
  useNodesInitialized,
  useReactFlow,
  type NodeChange,
  type NodeMouseHandler,
  type XYPosition,
} from "@xyflow/react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Stats, Topology } from "../lib/api";
import { filterCounts, NO_FILTER, pruneFilter, type ServiceFilter } from "../lib/filters";
import { buildGraph, type GraphNode } from "../lib/graph";
import type { GroupingMode } from "../lib/grouping";
import { HEALTH_COLOR, HEALTH_LABEL, HEALTH_ORDER } from "../lib/health";
import type { MatchMode, Prefs } from "../lib/prefs";
import { GraphToolbar } from "./GraphToolbar";
import { nodeTypes } from "./GraphNodes";
import { HelpIcon } from "./icons";
import { Popover } from "./Popover";

const FIT = { padding: 0.3 };

// True while typing somewhere, when the graph's single-key shortcuts must not fire.
function typing(e: KeyboardEvent): boolean {
  if (e.ctrlKey || e.metaKey || e.altKey) return true;
  const el = document.activeElement as HTMLElement | null;
  return !!el && (el.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName));
}

const KEYS: [string, string][] = [
  ["0", "Fit view"],
  ["1", "Reset zoom (100%)"],
  ["+", "Zoom in"],
  ["-", "Zoom out"],
  ["F", "Focus search"],
  ["Space + drag", "Pan"],
];
const MOUSE: [string, string][] = [
  ["Scroll", "Zoom"],
  ["Drag", "Pan canvas"],
  ["Double-click", "Zoom in"],
  ["Drag node", "Move node"],
  ["Click group", "Expand / collapse"],
];

function HelpList({ title, rows }: { title: string; rows: [string, string][] }) {
  return (
    <div>
      <div className="mb-1 text-xs font-semibold text-slate-500 uppercase dark:text-slate-400">{title}</div>
      <table className="text-xs">
        <tbody>
          {rows.map(([key, what]) => (
            <tr key={what + key}>
              <td className="py-0.5 pr-4 text-slate-700 dark:text-slate-200">{what}</td>
              <td className="py-0.5">
                <kbd className="rounded border border-slate-200 bg-slate-50 px-1.5 font-mono text-[0.65rem] whitespace-nowrap dark:border-slate-600 dark:bg-slate-800">
                  {key}
                </kbd>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function Legend() {
  return (
    <div className="flex gap-3 rounded-md border border-slate-200 bg-white/90 px-2.5 py-1.5 text-[0.7rem] text-slate-600 dark:border-slate-700 dark:bg-slate-900/90 dark:text-slate-300">
      {HEALTH_ORDER.map((h) => (
        <span key={h} className="inline-flex items-center gap-1">
          <span className="h-2 w-2 rounded-full" style={{ backgroundColor: HEALTH_COLOR[h] }} />
          {HEALTH_LABEL[h]}
        </span>
      ))}
    </div>
  );
}

interface Props {
  topology: Topology;
  stats: Stats | undefined;
  prefs: Prefs;
  setPref: <K extends keyof Prefs>(key: K, value: Prefs[K]) => void;
  dark: boolean;
  scale: number;
}

function Graph({ topology, stats, prefs, setPref, dark, scale }: Props) {
  const flow = useReactFlow();
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [filter, setFilter] = useState<ServiceFilter>(NO_FILTER);
  const searchRef = useRef<HTMLInputElement>(null);
  const dragged = useRef(new Map<string, XYPosition>());

  const graph = useMemo(
    () =>
      buildGraph({
        topology,
        stats,
        scale,
        grouping: prefs.grouping,
        expanded,
        filter,
        matchMode: prefs.matchMode,
      }),
    [topology, stats, scale, prefs.grouping, prefs.matchMode, expanded, filter],
  );
  const counts = useMemo(() => filterCounts(graph.services), [graph.services]);

  // A chosen source or health class that no host has any more is cleared.
  useEffect(() => setFilter((f) => pruneFilter(f, counts)), [counts]);

  // Positions that the user dragged survive every refresh of the data; a new
  // scale lays everything out afresh.
  useEffect(() => dragged.current.clear(), [scale]);
  const [nodes, setNodes] = useState<GraphNode[]>([]);
  useEffect(() => {
    setNodes((prev) => {
      const before = new Map(prev.map((n) => [n.id, n]));
      return graph.nodes.map((n) => {
        const position = dragged.current.get(n.id) ?? n.position;
        const old = before.get(n.id);
        return old?.measured ? { ...n, position, measured: old.measured } : { ...n, position };
      });
    });
  }, [graph.nodes]);

  const onNodesChange = useCallback((changes: NodeChange<GraphNode>[]) => {
    for (const c of changes) {
      if (c.type === "position" && c.position) dragged.current.set(c.id, c.position);
    }
    setNodes((ns) => applyNodeChanges(changes, ns));
  }, []);

  // Expanding or collapsing a group refits the view once the new nodes are
  // measured, so members that open below the fold come into sight.
  const refit = useRef(false);
  const onNodeClick: NodeMouseHandler<GraphNode> = useCallback((_e, node) => {
    if (node.type !== "hostGroup") return;
    const key = node.data.group.key;
    refit.current = true;
    setExpanded((prev) => {
      const next = new Set(prev);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  }, []);
  const nodesReady = useNodesInitialized();
  useEffect(() => {
    if (!refit.current || !nodesReady) return;
    refit.current = false;
    void flow.fitView({ ...FIT, duration: 300 });
  }, [nodesReady, nodes, flow]);

  const setGrouping = useCallback(
    (m: GroupingMode) => {
      setExpanded(new Set());
      setPref("grouping", m);
    },
    [setPref],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (typing(e)) return;
      switch (e.key) {
        case "0":
          void flow.fitView({ ...FIT, duration: 200 });
          break;
        case "1":
          void flow.zoomTo(1, { duration: 200 });
          break;
        case "+":
        case "=":
          void flow.zoomIn({ duration: 200 });
          break;
        case "-":
        case "_":
          void flow.zoomOut({ duration: 200 });
          break;
        case "f":
        case "F":
          if (!searchRef.current) return;
          searchRef.current.focus();
          break;
        default:
          return;
      }
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [flow]);

  return (
    <div className="flex h-full flex-col">
      {graph.grouped && (
        <GraphToolbar
          grouping={prefs.grouping}
          setGrouping={setGrouping}
          filter={filter}
          setFilter={setFilter}
          counts={counts}
          matchMode={prefs.matchMode}
          setMatchMode={(m: MatchMode) => setPref("matchMode", m)}
          searchRef={searchRef}
        />
      )}
      <div className="min-h-0 flex-1" data-testid="topology">
        <ReactFlow
          nodes={nodes}
          edges={graph.edges}
          nodeTypes={nodeTypes}
          onNodesChange={onNodesChange}
          onNodeClick={onNodeClick}
          nodesConnectable={false}
          elementsSelectable={false}
          nodesFocusable={false}
          edgesFocusable={false}
          minZoom={0.5}
          maxZoom={1.5}
          fitView
          fitViewOptions={FIT}
          colorMode={dark ? "dark" : "light"}
        >
          <Background gap={24} size={1} />
          <Controls showInteractive={false} position="bottom-right" style={{ marginBottom: 28 }} />
          <Panel position="bottom-left">
            <Legend />
          </Panel>
          <Panel position="top-right">
            <Popover label="Graph help" button={<HelpIcon className="text-lg" />}>
              <div className="flex w-max gap-6">
                <HelpList title="Keyboard" rows={KEYS} />
                <HelpList title="Mouse" rows={MOUSE} />
              </div>
            </Popover>
          </Panel>
        </ReactFlow>
      </div>
    </div>
  );
}

export function TopologyGraph(props: Props) {
  return (
    <ReactFlowProvider>
      <Graph {...props} />
    </ReactFlowProvider>
  );
}
