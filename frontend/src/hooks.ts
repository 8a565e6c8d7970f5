// The hooks the views share: an optional load and a ticking clock.

import { useEffect, useState } from "preact/hooks";

// An optional load: a failure leaves its part empty, without a toast.
export function useQuiet<T>(fn: () => Promise<T>, deps: unknown[]): T | undefined {
  const [value, setValue] = useState<T | undefined>(undefined);
  useEffect(() => {
    let live = true;
    fn().then((v) => live && setValue(v), () => {});
    return () => {
      live = false;
    };
  }, deps);
  return value;
}

// A ticking clock for texts that count down or age.
export function useNow(ms: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}
