import { DocPage, Code } from "../components/Doc";

interface Param {
  name: string;
  type: string;
  default: string;
  description: string;
}

interface Endpoint {
  method: "GET" | "OPTIONS";
  path: string;
  response: string;
  description: string;
  params?: Param[];
}

const ENDPOINTS: Endpoint[] = [
  {
    method: "GET",
    path: "/api/topology",
    response: "ProxyTopology",
    description:
      "The whole topology: the SNI router, the HTTPS server, the HTTP redirect, Traefik's state, every HTTP route, the container routes, the static routes and the TCP routes.",
  },
  {
    method: "GET",
    path: "/api/stats",
    response: "ProxyStats",
    description: "Uptime in seconds, the total request count, and request, error and duration counters per host and per host-to-target edge.",
  },
  {
    method: "GET",
    path: "/api/requests",
    response: "ProxyRequest[]",
    description: "The most recent proxied requests, newest first, with method, host, path, status and duration.",
    params: [{ name: "limit", type: "number", default: "50", description: "Maximum number of requests to return" }],
  },
  {
    method: "GET",
    path: "/api/health",
    response: '{ status: "ok" }',
    description: "A health check that answers as long as kestle is serving.",
  },
  {
    method: "OPTIONS",
    path: "/api/*",
    response: "204 No Content",
    description:
      "The CORS preflight answer: the methods GET and OPTIONS and the request header content-type are allowed, for the dashboard's own origin and the development server's.",
  },
];

const METHOD_STYLE = {
  GET: "bg-sky-50 text-sky-700 ring-sky-200 dark:bg-sky-500/15 dark:text-sky-300 dark:ring-sky-500/30",
  OPTIONS: "bg-violet-50 text-violet-700 ring-violet-200 dark:bg-violet-500/15 dark:text-violet-300 dark:ring-violet-500/30",
};

export function EndpointsPage() {
  return (
    <DocPage
      title="API Endpoints"
      intro={
        <>
          All endpoints are served at <Code>https://kestle.localtest.me</Code>. Answers are JSON; browsers let only the
          dashboard itself (and a development server set by <Code>VITE_DEV_URL</Code>) read them, while command-line
          clients such as curl read them freely.
        </>
      }
    >
      {ENDPOINTS.map((e) => (
        <section
          key={e.method + e.path}
          className="rounded-lg border border-slate-200 bg-white p-4 dark:border-slate-800 dark:bg-slate-900"
        >
          <div className="flex flex-wrap items-center gap-2 font-mono text-sm">
            <span className={`rounded px-2 py-0.5 text-xs font-semibold ring-1 ${METHOD_STYLE[e.method]}`}>{e.method}</span>
            <span className="font-semibold text-slate-900 dark:text-white">{e.path}</span>
            <span className="text-slate-400">→</span>
            <span className="text-indigo-700 dark:text-indigo-300">{e.response}</span>
          </div>
          <p className="mt-2 text-sm text-slate-700 dark:text-slate-300">{e.description}</p>
          {e.params && (
            <table className="mt-3 w-full text-left text-sm">
              <thead className="text-xs text-slate-500 dark:text-slate-400">
                <tr className="border-b border-slate-200 dark:border-slate-800">
                  <th className="py-1.5 pr-4 font-medium">Name</th>
                  <th className="py-1.5 pr-4 font-medium">Type</th>
                  <th className="py-1.5 pr-4 font-medium">Default</th>
                  <th className="py-1.5 font-medium">Description</th>
                </tr>
              </thead>
              <tbody>
                {e.params.map((p) => (
                  <tr key={p.name}>
                    <td className="py-1.5 pr-4 font-mono">{p.name}</td>
                    <td className="py-1.5 pr-4 font-mono text-slate-600 dark:text-slate-400">{p.type}</td>
                    <td className="py-1.5 pr-4 font-mono">{p.default}</td>
                    <td className="py-1.5 text-slate-700 dark:text-slate-300">{p.description}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </section>
      ))}
    </DocPage>
  );
}
