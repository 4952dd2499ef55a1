import { Handle, Position, type Node, type NodeProps } from "@xyflow/react";
import type { ReactNode } from "react";
import { formatCount, formatMs } from "../lib/format";
import { DIM_NODE, type FixedNodeData, type GroupNodeData, type ServiceNodeData } from "../lib/graph";
import { HEALTH_COLOR, HEALTH_LABEL, type Health } from "../lib/health";
import type { RouteStats } from "../lib/api";
import { isPatternHost } from "../lib/displayHost";
import { sourceKind, type SourceKind } from "../lib/services";
import {
  BrowserIcon,
  ChevronIcon,
  ContainerIcon,
  ExternalIcon,
  FileIcon,
  LayersIcon,
  RedirectIcon,
  RouterIcon,
  ShieldIcon,
  TagIcon,
} from "./icons";

const CARD =
  "rounded-lg border bg-white shadow-sm dark:bg-slate-900 border-slate-200 dark:border-slate-700 text-slate-800 dark:text-slate-100";

function Handles({ source = true, target = true }: { source?: boolean; target?: boolean }) {
  return (
    <>
      {target && <Handle type="target" position={Position.Left} isConnectable={false} />}
      {source && <Handle type="source" position={Position.Right} isConnectable={false} />}
    </>
  );
}

export function HealthDot({ health }: { health: Health }) {
  return (
    <span
      role="img"
      aria-label={HEALTH_LABEL[health]}
      title={HEALTH_LABEL[health]}
      className="inline-block h-2.5 w-2.5 shrink-0 rounded-full"
      style={{ backgroundColor: HEALTH_COLOR[health] }}
    />
  );
}

function Counters({ stats }: { stats?: RouteStats }) {
  if (!stats) return <div className="text-[0.7rem] text-slate-400 dark:text-slate-500">no traffic yet</div>;
  return (
    <div className="flex gap-2 text-[0.7rem] text-slate-500 tabular-nums dark:text-slate-400">
      <span>{formatCount(stats.totalRequests)} req</span>
      <span>{formatMs(stats.avgDurationMs)} avg</span>
      {stats.errorCount > 0 && <span className="font-medium text-red-600 dark:text-red-400">{stats.errorCount} err</span>}
    </div>
  );
}

const FIXED_STYLE: Record<FixedNodeData["kind"], { icon: ReactNode; accent: string }> = {
  client: { icon: <BrowserIcon />, accent: "text-sky-600 bg-sky-50 dark:text-sky-300 dark:bg-sky-500/15" },
  sni: { icon: <RouterIcon />, accent: "text-violet-600 bg-violet-50 dark:text-violet-300 dark:bg-violet-500/15" },
  redirect: { icon: <RedirectIcon />, accent: "text-slate-600 bg-slate-100 dark:text-slate-300 dark:bg-slate-700/60" },
  https: { icon: <ShieldIcon />, accent: "text-indigo-600 bg-indigo-50 dark:text-indigo-300 dark:bg-indigo-500/15" },
  traefik: { icon: <LayersIcon />, accent: "" },
};

export function FixedNode({ data }: NodeProps<Node<FixedNodeData>>) {
  const traefik = data.kind === "traefik";
  const style = FIXED_STYLE[data.kind];
  const accent = traefik
    ? data.running
      ? "text-orange-600 bg-orange-50 dark:text-orange-300 dark:bg-orange-500/15"
      : "text-red-600 bg-red-50 dark:text-red-300 dark:bg-red-500/15"
    : style.accent;
  const border = traefik
    ? data.running
      ? "border-orange-300 dark:border-orange-500/60"
      : "border-red-300 dark:border-red-500/60"
    : "";
  return (
    <div className={`${CARD} ${border} w-[10rem] px-2.5 py-2`} data-node-kind={data.kind}>
      <Handles source={data.kind !== "redirect" && !traefik} target={data.kind !== "client"} />
      <div className="flex items-center gap-1.5">
        <span className={`flex h-5 w-5 shrink-0 items-center justify-center rounded text-xs ${accent}`}>{style.icon}</span>
        <span className="truncate text-[0.8rem] font-semibold">{data.title}</span>
      </div>
      <div className="mt-1 leading-snug">
        {data.detail && (
          <div
            className={`truncate font-mono text-[0.7rem] ${
              traefik && !data.running ? "font-medium text-red-600 dark:text-red-400" : "text-orange-700 dark:text-orange-300"
            }`}
          >
            {data.detail}
          </div>
        )}
        <div className="truncate text-[0.7rem] text-slate-500 dark:text-slate-400">{data.subtitle}</div>
        {data.port && <div className="font-mono text-[0.7rem] text-slate-600 dark:text-slate-300">{data.port}</div>}
      </div>
    </div>
  );
}

const SOURCE_BADGE: Record<SourceKind, { icon: ReactNode; cls: string }> = {
  docker: { icon: <ContainerIcon />, cls: "bg-sky-50 text-sky-700 ring-sky-200 dark:bg-sky-500/15 dark:text-sky-300 dark:ring-sky-500/30" },
  static: { icon: <FileIcon />, cls: "bg-emerald-50 text-emerald-700 ring-emerald-200 dark:bg-emerald-500/15 dark:text-emerald-300 dark:ring-emerald-500/30" },
  traefik: { icon: <TagIcon />, cls: "bg-orange-50 text-orange-700 ring-orange-200 dark:bg-orange-500/15 dark:text-orange-300 dark:ring-orange-500/30" },
};

export function SourceBadge({ source }: { source: string }) {
  const b = SOURCE_BADGE[sourceKind(source)];
  return (
    <span className={`inline-flex shrink-0 items-center gap-1 rounded px-1.5 py-px text-[0.65rem] font-medium ring-1 ${b.cls}`}>
      {b.icon}
      {source || "docker"}
    </span>
  );
}

export function ServiceNode({ data }: NodeProps<Node<ServiceNodeData>>) {
  const s = data.service;
  const pattern = isPatternHost(s.hostname);
  return (
    <div
      className={`${CARD} w-[12rem] px-3 py-2 transition-opacity`}
      style={{ opacity: data.dim ? DIM_NODE : 1 }}
      data-testid="service-node"
      data-host={s.hostname}
    >
      <Handles />
      <div className="flex items-center gap-1.5">
        <HealthDot health={s.health} />
        {pattern ? (
          <span className="truncate text-xs font-semibold italic" title={`Host pattern ${s.hostname}`}>
            {s.display}
          </span>
        ) : (
          <a
            href={`https://${s.hostname}`}
            target="_blank"
            rel="noopener noreferrer"
            title={`Open https://${s.hostname}`}
            className="nodrag group inline-flex min-w-0 items-center gap-1 text-xs font-semibold hover:text-indigo-600 dark:hover:text-indigo-300"
          >
            <span className="truncate">{s.hostname}</span>
            <ExternalIcon className="shrink-0 opacity-0 group-hover:opacity-70" />
          </a>
        )}
      </div>
      <div className="mt-1 flex items-center gap-1.5">
        <SourceBadge source={s.source} />
        <span className="truncate font-mono text-[0.65rem] text-slate-500 dark:text-slate-400" title={s.target}>
          {s.target.replace(/^https?:\/\//, "")}
        </span>
      </div>
      <div className="mt-1">
        <Counters stats={s.hostStats} />
      </div>
    </div>
  );
}

export function GroupNode({ data }: NodeProps<Node<GroupNodeData>>) {
  const g = data.group;
  return (
    <div
      className={`${CARD} w-[12rem] cursor-pointer border-dashed px-3 py-2 transition-opacity hover:border-indigo-400 dark:hover:border-indigo-400`}
      style={{ opacity: data.dim ? DIM_NODE : 1 }}
      data-testid="group-node"
      data-group={g.label}
      title={data.expanded ? "Click to collapse" : "Click to expand"}
    >
      <Handles />
      <div className="flex items-center gap-1.5">
        <HealthDot health={g.health} />
        <span className="truncate text-xs font-semibold">{g.label}</span>
        <ChevronIcon
          className={`ml-auto shrink-0 text-slate-400 transition-transform ${data.expanded ? "rotate-90" : ""}`}
        />
      </div>
      <div className="mt-1 text-[0.7rem] text-slate-600 dark:text-slate-300">
        {g.members.length} services
      </div>
      <div className="mt-0.5">
        <Counters stats={g.stats} />
      </div>
    </div>
  );
}

export const nodeTypes = { fixed: FixedNode, service: ServiceNode, hostGroup: GroupNode };
