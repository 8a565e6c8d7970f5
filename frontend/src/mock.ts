// A scripted transport for tests: each method answers from a script (a value, an error, or a
// held promise the test releases), every call is logged, and the test emits events.

import type { Transport, WindowSize } from "./bridge";

export type Outcome = { value: unknown } | { error: string } | { hold: true };

export interface Script {
  // "Service.Method" to the outcomes of its calls in order; the last one repeats.
  answers?: Record<string, Outcome[] | Outcome>;
  size?: WindowSize;
}

export interface LoggedCall {
  service: string;
  method: string;
  args: unknown[];
}

export class Mock implements Transport {
  readonly log: LoggedCall[] = [];
  readonly windowCalls: string[] = [];
  private readonly answers = new Map<string, Outcome[]>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly held = new Map<string, Array<{ resolve: (v: unknown) => void; reject: (e: Error) => void }>>();
  private windowSize: WindowSize;

  constructor(script: Script = {}) {
    for (const [key, outcomes] of Object.entries(script.answers ?? {})) this.script(key, outcomes);
    this.windowSize = script.size ?? { width: 1000, height: 660, pageWidth: 1000, pageHeight: 660 };
  }

  // Replaces a method's outcomes.
  script(key: string, outcomes: Outcome[] | Outcome): void {
    this.answers.set(key, Array.isArray(outcomes) ? [...outcomes] : [outcomes]);
  }

  call(service: string, method: string, args: unknown[]): Promise<unknown> {
    const key = `${service}.${method}`;
    this.log.push({ service, method, args: structuredClone(args) });
    const queue = this.answers.get(key);
    if (!queue || queue.length === 0) return Promise.reject(new Error("no such method"));
    const outcome = queue.length > 1 ? queue.shift()! : queue[0]!;
    if ("error" in outcome) return Promise.reject(new Error(outcome.error));
    if ("hold" in outcome) {
      return new Promise((resolve, reject) => {
        const list = this.held.get(key) ?? [];
        list.push({ resolve, reject });
        this.held.set(key, list);
      });
    }
    return Promise.resolve(structuredClone(outcome.value));
  }

  // Settles the oldest held call of a method; false when none is held.
  release(key: string, outcome: { value: unknown } | { error: string }): boolean {
    const next = this.held.get(key)?.shift();
    if (!next) return false;
    if ("error" in outcome) next.reject(new Error(outcome.error));
    else next.resolve(structuredClone(outcome.value));
    return true;
  }

  calls(key: string): LoggedCall[] {
    return this.log.filter((c) => `${c.service}.${c.method}` === key);
  }

  on(event: string, fn: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  emit(event: string, payload?: unknown): void {
    for (const fn of [...(this.listeners.get(event) ?? [])]) fn(payload === undefined ? null : structuredClone(payload));
  }

  close(): Promise<void> {
    this.windowCalls.push("close");
    return Promise.resolve();
  }

  size(): Promise<WindowSize> {
    this.windowCalls.push("size");
    return Promise.resolve({ ...this.windowSize });
  }

  setSize(width: number, height: number): Promise<void> {
    this.windowCalls.push(`setSize ${width}x${height}`);
    const dw = this.windowSize.width - this.windowSize.pageWidth;
    const dh = this.windowSize.height - this.windowSize.pageHeight;
    this.windowSize = { width, height, pageWidth: width - dw, pageHeight: height - dh };
    return Promise.resolve();
  }
}
