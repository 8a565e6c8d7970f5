// The page's only way out: calls to the program's page services, the program's page events and
// the calling window's own close and size calls. One transport carries them; the program's window
// shell provides it as window.zorv, tests put in a scripted one.

import type { Events } from "./api";

export interface WindowSize {
  width: number; // the window with its frame
  height: number;
  pageWidth: number; // the page area inside it
  pageHeight: number;
}

export interface Transport {
  call(service: string, method: string, args: unknown[]): Promise<unknown>;
  on(event: string, fn: (payload: unknown) => void): () => void;
  close(): Promise<void>;
  size(): Promise<WindowSize>;
  setSize(width: number, height: number): Promise<void>;
  // For a page loaded ahead of need ("?spare"): resolves once its window is taken, with the
  // page's location then the address it was taken for. Absent where no page waits.
  claimed?(): Promise<string>;
}

// What the window shell puts into every page before the page's own script.
interface ShellApi {
  call(service: string, method: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, fn: (payload: unknown) => void): () => void;
  window?: {
    close(): Promise<void>;
    size(): Promise<WindowSize>;
    setSize(width: number, height: number): Promise<void>;
    claimed?(): Promise<string>;
  };
}

// A failure as the page shows it: an Error whose message is the program's error text, unchanged.
export function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string") return new Error(reason);
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return new Error((reason as { message: string }).message);
  }
  return new Error("");
}

// The window shell's transport; undefined when the page is not inside the program's window.
export function shellTransport(): Transport | undefined {
  const api = (window as unknown as { zorv?: ShellApi }).zorv;
  if (!api || typeof api.call !== "function") return undefined;
  const win = () => {
    if (!api.window) throw new Error("this window can't do that");
    return api.window;
  };
  const wrap = <T>(p: () => Promise<T>): Promise<T> => {
    try {
      return p().catch((e: unknown) => Promise.reject(asError(e)));
    } catch (e) {
      return Promise.reject(asError(e));
    }
  };
  return {
    call: (service, method, args) => wrap(() => api.call(service, method, ...args)),
    on: (event, fn) => api.on(event, fn),
    close: () => wrap(() => win().close()),
    size: () => wrap(() => win().size()),
    setSize: (w, h) => wrap(() => win().setSize(w, h)),
    claimed: () =>
      wrap(() => {
        const w = win();
        if (!w.claimed) throw new Error("this window can't do that");
        return w.claimed();
      }),
  };
}

// A transport that fails every call: the page outside the program's window still starts.
export function unreachable(): Transport {
  const fail = () => Promise.reject(new Error("zorv is not reachable from this page"));
  return { call: fail, on: () => () => {}, close: fail, size: fail, setSize: fail };
}

let transport: Transport = unreachable();

export function useTransport(t: Transport): void {
  transport = t;
}

export function call<T = unknown>(service: string, method: string, ...args: unknown[]): Promise<T> {
  return transport.call(service, method, args) as Promise<T>;
}

// Follows one of the program's page events, whose payload has the type the program sends it with
// (api.ts's Events, written from the program's table of events).
export function on<K extends keyof Events>(event: K, fn: (payload: Events[K]) => void): () => void {
  return transport.on(event, fn as (payload: unknown) => void);
}

export const win = {
  close: (): Promise<void> => transport.close(),
  size: (): Promise<WindowSize> => transport.size(),
  setSize: (width: number, height: number): Promise<void> => transport.setSize(width, height),
};
