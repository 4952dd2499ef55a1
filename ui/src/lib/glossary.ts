// Terms used on the documentation pages; the Glossary lists them and the
// Architecture page shows them when a term is hovered.
export interface Term {
  term: string;
  full: string;
  description: string;
}

export const GLOSSARY: Term[] = [
  {
    term: "CORS",
    full: "Cross-Origin Resource Sharing",
    description:
      "Response headers that tell a browser which other sites may read an answer; kestle's API allows only the dashboard and its development server, so other pages cannot read your traffic.",
  },
  {
    term: "Coroutine",
    full: "C++20 coroutine",
    description:
      "A function that can pause at an I/O wait and resume later on the same thread pool, so kestle serves thousands of connections with one thread per core.",
  },
  {
    term: "DNS",
    full: "Domain Name System",
    description:
      "The service that turns host names into addresses; every name under localtest.me resolves to 127.0.0.1, which is why no hosts-file edits are needed.",
  },
  {
    term: "HMR",
    full: "Hot Module Replacement",
    description:
      "A development server feature that swaps changed code into a running page; with VITE_DEV_URL set, kestle tunnels its live-reload WebSocket.",
  },
  {
    term: "HTTP",
    full: "Hypertext Transfer Protocol",
    description:
      "The request and response protocol of the web; kestle speaks HTTP/1.1 and HTTP/2 to browsers and to services.",
  },
  {
    term: "HTTPS",
    full: "HTTP Secure",
    description: "HTTP carried inside a TLS connection, so the traffic is encrypted and the server proves its name.",
  },
  {
    term: "IP",
    full: "Internet Protocol",
    description:
      "The protocol that addresses machines and containers; kestle forwards to a container's address on the Docker network.",
  },
  {
    term: "I/O",
    full: "Input/Output",
    description:
      "Reading from and writing to sockets and files; kestle never blocks a thread on network I/O but waits for readiness instead.",
  },
  {
    term: "iptables",
    full: "Linux packet filter",
    description:
      "The Linux firewall tool whose NAT table can send connections for ports 443 and 80 to kestle's unprivileged ports 9443 and 9080.",
  },
  {
    term: "mkcert",
    full: "Local certificate authority tool",
    description:
      "A command that creates a certificate authority trusted by your browsers and issues certificates such as *.localtest.me from it.",
  },
  {
    term: "NAT",
    full: "Network Address Translation",
    description:
      "Rewriting a packet's destination address or port on its way in, as a port redirection from 443 to 9443 does.",
  },
  {
    term: "SNI",
    full: "Server Name Indication",
    description:
      "The host name a client writes, unencrypted, into the first message of a TLS handshake; it lets one port serve many names.",
  },
  {
    term: "SSL",
    full: "Secure Sockets Layer",
    description: "The predecessor of TLS; the name lives on in tools and file names, but only TLS is spoken today.",
  },
  {
    term: "TCP",
    full: "Transmission Control Protocol",
    description:
      "The reliable byte stream under HTTP, TLS and database protocols; kestle's TCP routes pipe such streams to databases.",
  },
  {
    term: "TLS",
    full: "Transport Layer Security",
    description:
      "The protocol that encrypts a connection and authenticates the server with a certificate; kestle ends it with your wildcard certificates.",
  },
];

export const GLOSSARY_BY_TERM = new Map(GLOSSARY.map((t) => [t.term, t]));
