import { DocPage } from "../components/Doc";
import { GLOSSARY } from "../lib/glossary";

export function GlossaryPage() {
  return (
    <DocPage title="Glossary" intro="Terms that appear on the dashboard and in kestle's documentation.">
      <dl className="divide-y divide-slate-200 rounded-lg border border-slate-200 bg-white dark:divide-slate-800 dark:border-slate-800 dark:bg-slate-900">
        {GLOSSARY.map((t) => (
          <div key={t.term} className="grid grid-cols-[8rem_1fr] gap-4 px-4 py-3">
            <dt className="font-mono text-sm font-semibold text-indigo-700 dark:text-indigo-300">{t.term}</dt>
            <dd className="text-sm text-slate-700 dark:text-slate-300">
              <span className="font-medium text-slate-900 dark:text-white">{t.full}</span> — {t.description}
            </dd>
          </div>
        ))}
      </dl>
    </DocPage>
  );
}
