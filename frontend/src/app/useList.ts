import { useCallback, useEffect, useRef, useState } from 'react';
import type { Answer } from '../bridge/adapter';

// A page's list, fetched when the page opens, whenever its key changes and on refresh(). A
// failed fetch keeps what was shown and leaves its error text; null until the first answer.
export function useList<T>(fetch: () => Promise<Answer<T[]>>, key: string) {
  const [list, setList] = useState<T[] | null>(null);
  const [error, setError] = useState('');
  const [fetches, setFetches] = useState(0);
  const latest = useRef(fetch);
  latest.current = fetch;

  useEffect(() => {
    let live = true;
    void latest.current().then((r) => {
      if (!live) return;
      setError(r.error);
      setList((l) => (r.error ? (l ?? []) : r.value));
    });
    return () => {
      live = false;
    };
  }, [key, fetches]);

  const refresh = useCallback(() => setFetches((n) => n + 1), []);
  return { list, setList, error, setError, refresh };
}
