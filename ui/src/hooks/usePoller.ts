import { useEffect, useState } from "react";

export interface Polled<T> {
  data: T | undefined;
  loading: boolean;
}

// Fetches at once and then every period while mounted. A failed fetch is
// ignored and the last data stays; loading stays set until the first success.
export function usePoller<T>(fetcher: (signal: AbortSignal) => Promise<T>, periodMs: number): Polled<T> {
  const [state, setState] = useState<Polled<T>>({ data: undefined, loading: true });

  useEffect(() => {
    const abort = new AbortController();
    let busy = false;
    const tick = async () => {
      if (busy) return;
      busy = true;
      try {
        const data = await fetcher(abort.signal);
        if (!abort.signal.aborted) setState({ data, loading: false });
      } catch {
        // Keep what is on screen; the next tick tries again.
      } finally {
        busy = false;
      }
    };
    void tick();
    const timer = window.setInterval(() => void tick(), periodMs);
    return () => {
      abort.abort();
      window.clearInterval(timer);
    };
  }, [fetcher, periodMs]);

  return state;
}
