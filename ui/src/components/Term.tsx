import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { GLOSSARY_BY_TERM } from "../lib/glossary";

const EDGE = 8;
const FLIP_BELOW = 80;

// A technical term with its glossary entry in a popup: above the term, or
// below it near the top of the window, and kept 8 pixels inside the window.
export function Term({ t, children }: { t: string; children?: ReactNode }) {
  const entry = GLOSSARY_BY_TERM.get(t);
  const ref = useRef<HTMLSpanElement>(null);
  const popRef = useRef<HTMLSpanElement>(null);
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);

  useLayoutEffect(() => {
    if (!open || !ref.current || !popRef.current) return;
    const anchor = ref.current.getBoundingClientRect();
    const pop = popRef.current.getBoundingClientRect();
    const below = anchor.top < FLIP_BELOW;
    const top = below ? anchor.bottom + 6 : anchor.top - pop.height - 6;
    const centred = anchor.left + anchor.width / 2 - pop.width / 2;
    const left = Math.min(Math.max(EDGE, centred), window.innerWidth - pop.width - EDGE);
    setPos({ left, top });
  }, [open]);

  if (!entry) return <>{children ?? t}</>;
  return (
    <span
      ref={ref}
      tabIndex={0}
      onMouseEnter={() => setOpen(true)}
      onMouseLeave={() => {
        setOpen(false);
        setPos(null);
      }}
      onFocus={() => setOpen(true)}
      onBlur={() => {
        setOpen(false);
        setPos(null);
      }}
      className="cursor-help border-b border-dotted border-slate-400 outline-none focus-visible:ring-2 focus-visible:ring-indigo-500/40 dark:border-slate-500"
    >
      {children ?? t}
      {open && (
        <span
          ref={popRef}
          role="tooltip"
          className="fixed z-50 block w-72 rounded-lg border border-slate-200 bg-white p-3 text-left text-xs font-normal text-slate-700 shadow-lg dark:border-slate-700 dark:bg-slate-800 dark:text-slate-200"
          style={pos ? { left: pos.left, top: pos.top } : { left: -9999, top: 0, visibility: "hidden" }}
        >
          <span className="block font-semibold text-slate-900 dark:text-white">
            {entry.term} <span className="font-normal text-slate-500 dark:text-slate-400">· {entry.full}</span>
          </span>
          <span className="mt-1 block leading-relaxed">{entry.description}</span>
        </span>
      )}
    </span>
  );
}
