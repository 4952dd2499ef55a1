// Host patterns (from Traefik-style HostRegexp rules) are shown and grouped by a
// readable form: ^api-[a-z]+\.shop\.test$ reads api-*.shop.test.

const PATTERN_CHARS = /[\^$()[\]\\|]|\.\*|\.\+/;
const PLAIN_LABEL = /^[A-Za-z0-9*-]+$/;

export function isPatternHost(hostname: string): boolean {
  return PATTERN_CHARS.test(hostname);
}

export function displayHost(hostname: string): string {
  if (!isPatternHost(hostname)) return hostname;
  let h = hostname.trim();
  h = h.replace(/^\(\?[A-Za-z]+\)/, "");
  h = h.replace(/^\^/, "").replace(/\$$/, "");
  h = h.replace(/\\\./g, ".").replace(/\[\.\]/g, ".");
  // A class that cannot match a dot, repeated: one label's worth of characters.
  h = h.replace(/\[\^\.\][+*]|\[[^\].]*\][+*]/g, "*");
  h = h.replace(/\.[*+]/g, "*");
  return h
    .split(".")
    .map((label) => (PLAIN_LABEL.test(label) ? label : "*"))
    .join(".");
}
