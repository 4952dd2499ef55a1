import type { ReactNode } from "react";

export interface Segment<T> {
  value: T;
  label: ReactNode;
  title?: string;
  disabled?: boolean;
}

// A row of buttons of which one (or, when nullable, none) is chosen.
export function Segmented<T extends string | number>({
  value,
  options,
  onChange,
  label,
  size = "sm",
}: {
  value: T | null;
  options: Segment<T>[];
  onChange: (v: T) => void;
  label: string;
  size?: "sm" | "xs";
}) {
  const pad = size === "xs" ? "px-1.5 py-0.5 text-xs" : "px-2.5 py-1 text-sm";
  return (
    <div
      role="group"
      aria-label={label}
      className="inline-flex rounded-md border border-slate-200 bg-slate-100 p-0.5 dark:border-slate-700 dark:bg-slate-800"
    >
      {options.map((o) => {
        const active = o.value === value;
        return (
          <button
            key={String(o.value)}
            type="button"
            title={o.title}
            disabled={o.disabled}
            aria-pressed={active}
            onClick={() => onChange(o.value)}
            className={`${pad} rounded whitespace-nowrap transition disabled:cursor-not-allowed disabled:opacity-40 ${
              active
                ? "bg-white font-medium text-slate-900 shadow-sm dark:bg-slate-600 dark:text-white"
                : "text-slate-600 hover:text-slate-900 dark:text-slate-300 dark:hover:text-white"
            }`}
          >
            {o.label}
          </button>
        );
      })}
    </div>
  );
}
