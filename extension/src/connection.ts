// The one link to the desktop program: a native messaging port to the host "zorv.host". Requests
// carry an increasing "rid" and wait for the reply with that "rid"; frames without one go to the
// listeners. A lost port is tried again after 2, 6, 20 and 60 seconds, then only at the next
// request.

export const HOST = "zorv.host";
export const RETRY_SECONDS = [2, 6, 20, 60];
export const DEFAULT_LIMIT_SECONDS = 20;
const LIMITS: Record<string, number> = { probe: 120, playlist: 120, links: 60, sniff: 30 };

export const NOT_SET_UP = "Zorv isn't set up for this browser. Start Zorv once, then try again.";
export const HELPER_STOPPED = "Zorv's helper stopped. Start Zorv and try again.";
export const NOT_RUNNING = "Zorv isn't running.";
export const NO_ANSWER = "Zorv didn't answer in time";

export interface Port {
  postMessage(message: unknown): void;
  disconnect(): void;
  onMessage: { addListener(fn: (message: any) => void): void };
  onDisconnect: { addListener(fn: (port: any) => void): void };
}

export interface Frame {
  type?: string;
  rid?: number;
  ok?: boolean;
  error?: string;
  [key: string]: unknown;
}

export interface ConnectionOptions {
  connectNative(host: string): Port;
  // The problem the browser reports for a port that closed (runtime.lastError or port.error).
  lastError(port: Port): string;
  build: string; // sent with "subscribe"; "" when the extension updates itself
  onOpen?(subscribed: Frame): void; // the reply to "subscribe"
  onFrame?(frame: Frame): void; // broadcasts and questions
  onClose?(): void;
}

// The text a user is shown for the problem with which a port closed.
export function friendly(problem: string): string {
  if (/not found|not specified|forbidden/i.test(problem)) return NOT_SET_UP;
  if (/exited|disconnect|communicating/i.test(problem)) return HELPER_STOPPED;
  return problem || NOT_RUNNING;
}

export function limitFor(type: string): number {
  return LIMITS[type] ?? DEFAULT_LIMIT_SECONDS;
}

interface Pending {
  resolve(frame: Frame): void;
  reject(err: Error): void;
  timer: ReturnType<typeof setTimeout>;
}

export class Connection {
  private port: Port | null = null;
  private pending = new Map<number, Pending>();
  private rid = 0;
  private reached = false;
  private hostError = "";
  private step = 0;
  private retrying = false;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  problem = "";

  constructor(private o: ConnectionOptions) {}

  get connected(): boolean {
    return this.port !== null;
  }

  // Opens the port when there is none; false when the browser refused it.
  connect(first?: Frame): boolean {
    if (this.port) return true;
    let port: Port;
    try {
      port = this.o.connectNative(HOST);
    } catch (err) {
      this.problem = String((err as Error)?.message ?? err);
      return false;
    }
    this.port = port;
    this.reached = false;
    this.hostError = "";
    port.onMessage.addListener((m: Frame) => this.receive(port, m));
    port.onDisconnect.addListener(() => this.lost(port));
    if (first) port.postMessage(first);
    this.opened();
    return this.port === port;
  }

  // Connects only to a running desktop program: the host never starts it for an attach.
  attach(): void {
    if (this.retryTimer !== undefined) {
      clearTimeout(this.retryTimer);
      this.retryTimer = undefined;
    }
    if (!this.connect({ type: "attach" })) this.lost(null);
  }

  // Sends a request and waits for its reply: resolves with the reply when "ok", else rejects.
  send(request: Frame, limitSeconds?: number): Promise<Frame> {
    if (!this.connect()) return Promise.reject(new Error(friendly(this.problem)));
    return this.post(request, limitSeconds ?? limitFor(String(request.type ?? "")));
  }

  private post(request: Frame, limitSeconds: number): Promise<Frame> {
    const port = this.port!;
    const rid = ++this.rid;
    return new Promise<Frame>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(rid);
        reject(new Error(NO_ANSWER));
      }, limitSeconds * 1000);
      this.pending.set(rid, { resolve, reject, timer });
      try {
        port.postMessage({ ...request, rid });
      } catch (err) {
        clearTimeout(timer);
        this.pending.delete(rid);
        reject(new Error(friendly(String((err as Error)?.message ?? err))));
      }
    });
  }

  private opened(): void {
    const subscribe: Frame = { type: "subscribe" };
    if (this.o.build) subscribe.build = this.o.build;
    this.post(subscribe, DEFAULT_LIMIT_SECONDS).then(
      (reply) => this.o.onOpen?.(reply),
      () => {},
    );
  }

  private receive(port: Port, m: Frame): void {
    if (port !== this.port || !m || typeof m !== "object") return;
    if (m.rid !== undefined && m.rid !== null) {
      const p = this.pending.get(Number(m.rid));
      if (!p) return;
      this.pending.delete(Number(m.rid));
      clearTimeout(p.timer);
      if (m.ok) p.resolve(m);
      else p.reject(new Error(m.error || "failed"));
      return;
    }
    if (m.type === "ready") {
      this.reached = true;
      this.step = 0;
      this.retrying = false;
    } else if (m.type === "error") {
      this.hostError = String(m.error ?? "");
      this.problem = this.hostError;
    }
    this.o.onFrame?.(m);
  }

  private lost(port: Port | null): void {
    if (port && port !== this.port) return;
    const wasReached = this.reached;
    if (port) {
      const reported = this.o.lastError(port);
      if (reported && (!this.hostError || /not found|not specified|forbidden/i.test(reported))) {
        this.problem = reported;
      } else if (!reported && !this.hostError) {
        this.problem = "";
      }
    }
    this.port = null;
    this.reached = false;
    const text = friendly(this.problem);
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const p of waiting) {
      clearTimeout(p.timer);
      p.reject(new Error(text));
    }
    this.o.onClose?.();
    if (wasReached) {
      this.step = 0;
      this.retrying = true;
    }
    if (this.retrying && this.step < RETRY_SECONDS.length) {
      const wait = RETRY_SECONDS[this.step++] * 1000;
      this.retryTimer = setTimeout(() => {
        this.retryTimer = undefined;
        this.attach();
      }, wait);
    } else {
      this.retrying = false;
    }
  }
}
