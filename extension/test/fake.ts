// A small stand-in for the browser's native messaging port and session storage.

import type { Port } from "../src/connection";
import type { SessionArea } from "../src/tabs";

export class FakePort implements Port {
  sent: any[] = [];
  closed = false;
  private onMsg: ((m: any) => void)[] = [];
  private onGone: ((p: any) => void)[] = [];
  error = "";

  postMessage(m: unknown): void {
    if (this.closed) throw new Error("Attempting to use a disconnected port object");
    this.sent.push(m);
  }
  disconnect(): void {
    this.closed = true;
  }
  onMessage = { addListener: (fn: (m: any) => void) => void this.onMsg.push(fn) };
  onDisconnect = { addListener: (fn: (p: any) => void) => void this.onGone.push(fn) };

  // The host's side.
  reply(m: unknown): void {
    for (const fn of this.onMsg) fn(m);
  }
  drop(error: string): void {
    this.error = error;
    this.closed = true;
    for (const fn of this.onGone) fn(this);
  }
  last(type: string): any {
    return [...this.sent].reverse().find((m) => m.type === type);
  }
}

// The browser's native messaging: each connect opens a new port, or throws when refused.
export class FakeNative {
  ports: FakePort[] = [];
  refuse = "";
  connect = (host: string): Port => {
    if (host !== "zorv.host") throw new Error(`unexpected host ${host}`);
    if (this.refuse) throw new Error(this.refuse);
    const p = new FakePort();
    this.ports.push(p);
    return p;
  };
  get port(): FakePort {
    return this.ports[this.ports.length - 1];
  }
}

export class FakeSession implements SessionArea {
  data: Record<string, unknown> = {};
  writes: Record<string, unknown>[] = [];
  async get(keys: string[] | null) {
    if (keys === null) return { ...this.data };
    return Object.fromEntries(keys.filter((k) => k in this.data).map((k) => [k, this.data[k]]));
  }
  async set(items: Record<string, unknown>) {
    this.writes.push(structuredClone(items));
    Object.assign(this.data, structuredClone(items));
  }
  async remove(keys: string[]) {
    for (const k of keys) delete this.data[k];
  }
}
