import { useCallback, useEffect, useState } from "react";
import { hashOf, pageFromHash, type PageKey } from "../lib/pages";

// The page named by the URL's fragment; navigating adds a history entry, so
// the browser's back and forward buttons move between pages.
export function useHashPage(): [PageKey, (page: PageKey) => void] {
  const [page, setPage] = useState<PageKey>(() => pageFromHash(window.location.hash));
  useEffect(() => {
    const onHash = () => setPage(pageFromHash(window.location.hash));
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, []);
  const navigate = useCallback((next: PageKey) => {
    if (window.location.hash !== hashOf(next)) window.location.hash = hashOf(next);
  }, []);
  return [page, navigate];
}
