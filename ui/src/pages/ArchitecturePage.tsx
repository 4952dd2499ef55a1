import { Fragment, useState, type ReactNode } from "react";
import { Code, CodeBlock, DocPage, DocSection, Note } from "../components/Doc";
import { Term } from "../components/Term";

type Mode = "docker" | "host";

interface Hop {
  title: ReactNode;
  detail?: ReactNode;
  tone?: "client" | "kestle" | "external" | "target";
}

const HOP_TONE = {
  client: "border-sky-200 bg-sky-50 dark:border-sky-500/30 dark:bg-sky-500/10",
  kestle: "border-indigo-200 bg-indigo-50 dark:border-indigo-500/30 dark:bg-indigo-500/10",
  external: "border-orange-200 bg-orange-50 dark:border-orange-500/30 dark:bg-orange-500/10",
  target: "border-emerald-200 bg-emerald-50 dark:border-emerald-500/30 dark:bg-emerald-500/10",
};

// One path of a connection, drawn as boxes joined by arrows.
function Chain({ hops, label }: { hops: Hop[]; label: string }) {
  return (
    <div className="flex flex-wrap items-center gap-2" aria-label={label}>
      {hops.map((h, i) => (
        <Fragment key={i}>
          {i > 0 && <span className="text-lg text-slate-400">→</span>}
          <div className={`rounded-lg border px-3 py-2 ${HOP_TONE[h.tone ?? "kestle"]}`}>
            <div className="text-sm font-medium text-slate-900 dark:text-white">{h.title}</div>
            {h.detail && <div className="font-mono text-xs text-slate-600 dark:text-slate-400">{h.detail}</div>}
          </div>
        </Fragment>
      ))}
    </div>
  );
}

function ModeSwitch({ mode, detected, onChange }: { mode: Mode; detected: Mode; onChange: (m: Mode) => void }) {
  const options: { value: Mode; label: string }[] = [
    { value: "docker", label: "Docker" },
    { value: "host", label: "Host-native" },
  ];
  return (
    <div className="flex items-center gap-3 text-sm">
      <span className="text-slate-600 dark:text-slate-400">Deployment mode:</span>
      <div
        role="group"
        aria-label="Deployment mode"
        className="inline-flex rounded-md border border-slate-200 bg-slate-100 p-0.5 dark:border-slate-700 dark:bg-slate-800"
      >
        {options.map((o) => (
          <button
            key={o.value}
            type="button"
            aria-pressed={mode === o.value}
            onClick={() => onChange(o.value)}
            title={detected === o.value ? "The mode this kestle runs in" : undefined}
            className={`inline-flex items-center gap-1.5 rounded px-3 py-1 transition ${
              mode === o.value
                ? "bg-white font-medium text-slate-900 shadow-sm dark:bg-slate-600 dark:text-white"
                : "text-slate-600 hover:text-slate-900 dark:text-slate-300 dark:hover:text-white"
            }`}
          >
            {detected === o.value && <span className="h-2 w-2 rounded-full bg-emerald-500" aria-label="detected" />}
            {o.label}
          </button>
        ))}
      </div>
    </div>
  );
}

const COMPARISON: [string, string, string][] = [
  ["Runtime", "A general-purpose Go proxy, usually run as a container", "One native C++ binary, in a container or on the host"],
  ["Configuration", "Static file plus providers (labels, files, APIs)", "One routes.yaml, re-read live, plus container labels"],
  ["Certificates", "ACME (Let's Encrypt) or configured files", "Wildcard PEM pairs from a folder, typically made by mkcert"],
  ["Discovery", "Its own labels, and many other providers", "kestle.*, traefik.* and caddy* labels on one Docker network"],
  ["Domains", "Whatever the rules name", "Everything under one base domain, plus passthrough domains"],
  ["Dashboard", "Routers, services and middlewares", "Live traffic graph, request table and this documentation"],
  ["Start-up", "Seconds, with its providers", "Ready as soon as the routes file is read and the ports are open"],
  ["WebSocket support", "Yes", "Yes: upgrades are tunnelled over HTTP/1.1"],
  ["Use case", "Production edges and clusters", "A developer's machine: stable HTTPS names for local services"],
];

export function ArchitecturePage({ mode }: { mode: string }) {
  const detected: Mode = mode === "host-native" ? "host" : "docker";
  const [shown, setShown] = useState<Mode>(detected);
  const docker = shown === "docker";

  return (
    <DocPage
      title="Architecture"
      intro={<ModeSwitch mode={shown} detected={detected} onChange={setShown} />}
    >
      <DocSection title="Overview">
        <p>
          kestle is an <Term t="HTTPS" /> reverse proxy for local development. Every service on your machine gets a
          stable name under the base domain (<Code>*.localtest.me</Code> by default) and is served locally with a
          trusted certificate. Names under a passthrough domain are handed untouched to Traefik while a Traefik
          container is running. Both kinds of traffic share one entry point, port 443, where kestle's{" "}
          <Term t="SNI" /> router decides by the requested name where each connection goes.
        </p>
        <p>
          {docker
            ? "In Docker mode kestle runs as a container on the shared Docker network, finds the other containers by their labels and forwards to their network addresses."
            : "Natively on the host, kestle listens on unprivileged ports, reaches services on localhost ports, and still follows containers when a Docker Engine is available."}
        </p>
      </DocSection>

      <DocSection title="How Traffic Flows">
        <p>Port 443 (HTTPS), names under the base domain:</p>
        <Chain
          label="HTTPS chain"
          hops={[
            { title: "Browser", detail: ":443", tone: "client" },
            docker
              ? { title: "Docker port map", detail: "443→9443", tone: "external" }
              : { title: <><Term t="iptables" /> <Term t="NAT" /> rule</>, detail: "443→9443", tone: "external" },
            { title: "SNI Router", detail: ":9443" },
            { title: "HTTPS Server (local TLS)", detail: ":9444" },
            { title: docker ? "Containers" : "Local services", detail: docker ? "traefik network" : "localhost:<port>", tone: "target" },
          ]}
        />
        <p>Port 443, names under a passthrough domain such as <Code>*.corp.test</Code>:</p>
        <Chain
          label="Passthrough chain"
          hops={[
            { title: "SNI Router", detail: ":9443" },
            { title: "Traefik (TCP passthrough)", detail: ":443", tone: "external" },
          ]}
        />
        <p>Port 80 (HTTP):</p>
        <Chain
          label="HTTP chain"
          hops={[
            { title: "Browser", detail: ":80", tone: "client" },
            { title: "HTTP Redirect", detail: ":9080" },
            { title: "301 to HTTPS", tone: "client" },
          ]}
        />
        {docker ? (
          <Note>
            On Windows with WSL, the browser runs on Windows while Docker runs inside WSL. Forward the ports once from an
            administrator shell, for example{" "}
            <Code>netsh interface portproxy add v4tov4 listenport=443 listenaddress=127.0.0.1 connectport=443 connectaddress=&lt;WSL address&gt;</Code>
            , and the same for port 80.
          </Note>
        ) : (
          <Note>
            Ports below 1024 need privileges, so kestle listens on 9443 and 9080. <Code>scripts/start.sh</Code> sets up
            the port redirection (iptables on Linux, pfctl on macOS) and starts kestle; <Code>scripts/stop.sh</Code>{" "}
            removes the rules again.
          </Note>
        )}
        <p>
          Without passthrough domains there is no SNI router: the HTTPS server itself listens on 9443, and the topology
          graph shows the browser pointing straight at it.
        </p>
      </DocSection>

      <DocSection title="SNI Router">
        <p>
          The first message of every <Term t="TLS" /> connection, the ClientHello, carries the server name in clear
          text. The SNI router reads just enough bytes to find that name, without decrypting anything. Names under a
          passthrough domain are piped byte for byte to their target (Traefik, or a host and port from the routes
          file), so certificates and encryption stay end to end. Every other connection, including one without a name,
          is joined to kestle's own HTTPS server on 127.0.0.1:9444, together with the bytes already read.
        </p>
      </DocSection>

      <DocSection title="TLS Certificates">
        <p>
          kestle terminates TLS with wildcard certificates from the certificates directory (<Code>./certs</Code>): a
          pair <Code>&lt;domain&gt;.pem</Code> and <Code>&lt;domain&gt;-key.pem</Code> serves every name under that
          domain. <Term t="mkcert" /> makes pairs that your browsers trust:
        </p>
        <CodeBlock>{`mkcert -cert-file certs/localtest.me.pem -key-file certs/localtest.me-key.pem "*.localtest.me"
mkcert -cert-file certs/corp.test.pem -key-file certs/corp.test-key.pem "*.corp.test"`}</CodeBlock>
        <p>
          The second pair, for the passthrough domain, is used only when Traefik is not running and kestle serves
          those names itself. The default base domain needs no <Term t="DNS" /> set-up: every name under{" "}
          <Code>localtest.me</Code> resolves to 127.0.0.1. The directory is re-read whenever the routes change.
        </p>
      </DocSection>

      <DocSection title="Docker Service Discovery">
        <p>
          kestle asks the Docker Engine for the running containers on the <Code>traefik</Code> network (set by{" "}
          <Code>DOCKER_NETWORK</Code>) and follows container starts and stops live. Labels are read in three dialects:
        </p>
        <CodeBlock>{`# kestle's own labels
kestle.host: app.localtest.me
kestle.port: "3000"

# Traefik style
traefik.enable: "true"
traefik.http.routers.app.rule: Host(\`app.localtest.me\`)
traefik.http.services.app.loadbalancer.server.port: "3000"

# Caddy style
caddy: app.localtest.me
caddy.reverse_proxy: "{{upstreams 3000}}"`}</CodeBlock>
        <p>
          When a container carries more than one dialect, <Code>kestle.*</Code> wins over <Code>traefik.*</Code>, which
          wins over <Code>caddy*</Code>. Without a port label the container's first exposed port is used.
        </p>
      </DocSection>

      <DocSection title="Path-Based Routing">
        <p>Two containers can share one host name, split by path prefix; the longest matching prefix wins:</p>
        <CodeBlock>{`# the API container
kestle.host: shop.localtest.me
kestle.path: /api
kestle.strip: "true"

# the web container
kestle.host: shop.localtest.me`}</CodeBlock>
        <p>
          With strip enabled the prefix is removed before forwarding, so <Code>/api/users</Code> reaches the API
          container as <Code>/users</Code>. Every other path goes to the web container.
        </p>
      </DocSection>

      <DocSection title="Traefik Fallback">
        <p>
          While a Traefik container runs on the Docker network, connections for passthrough domains go to it untouched
          and Traefik answers with its own certificates and rules. When it is not running, the topology graph shows
          Traefik as "Not Running" and kestle handles those names itself with the mkcert certificate of the passthrough
          domain, as long as routes for them exist.
        </p>
      </DocSection>

      <DocSection title="TCP Services (databases)">
        <p>
          Databases are reached over <Term t="TCP" /> with TLS: kestle terminates TLS on the route's listen port, reads
          the requested name and pipes the connection to the database. TCP routes come from the <Code>tcp</Code> list of
          the routes file and from Traefik TCP labels with <Code>HostSNI</Code> rules, whose entrypoint names{" "}
          <Code>redis</Code>, <Code>postgres</Code> and <Code>mysql</Code> map to the ports 6379, 5432 and 3306.
        </p>
        <CodeBlock>{`tcp:
  - host: db.localtest.me
    target: db:5432
    listen: 5432`}</CodeBlock>
        {docker ? (
          <p>
            In Docker mode those listeners are published on the host ports 16379, 15432 and 13306, so they do not clash
            with databases installed on the host: <Code>psql "host=db.localtest.me port=15432 sslmode=require"</Code>.
          </p>
        ) : (
          <p>
            Natively on the host the listeners open the ports themselves:{" "}
            <Code>redis-cli --tls -h cache.localtest.me -p 6379</Code>.
          </p>
        )}
      </DocSection>

      <DocSection title="Traefik vs kestle">
        <div className="overflow-x-auto rounded-lg border border-slate-200 dark:border-slate-800">
          <table className="w-full text-left text-sm">
            <thead className="bg-slate-50 text-xs text-slate-500 dark:bg-slate-800/50 dark:text-slate-400">
              <tr>
                <th className="px-3 py-2 font-medium"></th>
                <th className="px-3 py-2 font-medium">Traefik</th>
                <th className="px-3 py-2 font-medium">kestle</th>
              </tr>
            </thead>
            <tbody className="divide-y divide-slate-200 dark:divide-slate-800">
              {COMPARISON.map(([topic, traefik, kestle]) => (
                <tr key={topic}>
                  <td className="px-3 py-2 font-medium text-slate-900 dark:text-white">{topic}</td>
                  <td className="px-3 py-2">{traefik}</td>
                  <td className="px-3 py-2">{kestle}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </DocSection>

      <DocSection title="Why C++">
        <p>
          kestle sits in front of every request you make during the day, so it is written in C++23 for predictable
          memory and latency. Network <Term t="I/O" /> runs on Boost.Asio with <Term t="Coroutine">coroutines</Term>:
          each connection reads like straight-line code, yet waits without holding a thread, and one thread per core
          serves them all. <Term t="HTTP" />/1.1 comes from Boost.Beast, HTTP/2 from nghttp2, TLS from OpenSSL 3 and
          pattern matching from RE2, whose matching time grows linearly with the input.
        </p>
        <p>
          The program is one binary with this dashboard embedded, so running it needs neither Node.js nor any file
          beside the routes file and the certificates. The API answers <Term t="CORS" /> preflights for the dashboard alone, and with{" "}
          <Code>VITE_DEV_URL</Code> set the dashboard is served from a Vite development server with <Term t="HMR" />.
          Routes and statistics live only in memory and start empty on every start.
        </p>
      </DocSection>
    </DocPage>
  );
}
