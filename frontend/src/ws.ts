// The dev bridge's transport (test builds only): calls and window calls go over a WebSocket of
// the page's own origin, with the token from the page's address; events come back on it.

import { type Transport, type WindowSize } from "./bridge";

interface Reply {
  id?: number;
  ok?: boolean;
  result?: unknown;
  error?: string;
  event?: string;
  payload?: unknown;
}

export function wsTransport(token: string): Transport {
  const url = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/bridge?token=${encodeURIComponent(token)}`;
  const socket = new WebSocket(url);
  const open = new Promise<void>((resolve, reject) => {
    socket.addEventListener("open", () => resolve());
    socket.addEventListener("close", (e) => reject(new Error(`the bridge closed (${e.code})`)));
  });
  const waiting = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let next = 1;
  socket.addEventListener("message", (e) => {
    const r = JSON.parse(String(e.data)) as Reply;
    if (typeof r.event === "string") {
      for (const fn of [...(listeners.get(r.event) ?? [])]) fn(r.payload ?? null);
      return;
    }
    const w = typeof r.id === "number" ? waiting.get(r.id) : undefined;
    if (!w) return;
    waiting.delete(r.id!);
    if (r.ok) w.resolve(r.result ?? null);
    else w.reject(new Error(r.error ?? ""));
  });
  socket.addEventListener("close", () => {
    for (const w of waiting.values()) w.reject(new Error("the bridge closed"));
    waiting.clear();
  });
  const send = async (message: Record<string, unknown>): Promise<unknown> => {
    await open;
    const id = next++;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      socket.send(JSON.stringify({ id, ...message }));
    });
  };
  return {
    call: (service, method, args) => send({ service, method, args }),
    on: (event, fn) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(fn);
      return () => set!.delete(fn);
    },
    close: async () => void (await send({ window: "close", args: [] })),
    size: async () => (await send({ window: "size", args: [] })) as WindowSize,
    setSize: async (width, height) => void (await send({ window: "setSize", args: [width, height] })),
  };
}
