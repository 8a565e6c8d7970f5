import { describe, expect, it } from "vitest";
import { call, on, shellTransport, useTransport, win } from "../src/bridge";

describe("the shell's transport", () => {
  it("passes calls and window calls through, and turns a refusal into an Error with its text", async () => {
    const seen: unknown[][] = [];
    const listeners: Array<(p: unknown) => void> = [];
    (globalThis as { window?: unknown }).window = {
      zorv: {
        call: (...args: unknown[]) => {
          seen.push(args);
          return args[1] === "Fail" ? Promise.reject('it failed: "quoted"') : Promise.resolve({ ok: 1 });
        },
        on: (_: string, fn: (p: unknown) => void) => (listeners.push(fn), () => {}),
        window: {
          close: () => Promise.resolve(),
          size: () => Promise.resolve({ width: 560, height: 396, pageWidth: 560, pageHeight: 360 }),
          setSize: (w: number, h: number) => (w > 0 ? Promise.resolve() : Promise.reject("bad call")),
        },
      },
    };
    const t = shellTransport();
    expect(t).toBeDefined();
    useTransport(t!);
    await expect(call("DownloadsService", "Get", "d1", { x: [1] })).resolves.toEqual({ ok: 1 });
    expect(seen[0]).toEqual(["DownloadsService", "Get", "d1", { x: [1] }]);
    const failed = await call("DownloadsService", "Fail").catch((e: unknown) => e);
    expect(failed).toBeInstanceOf(Error);
    expect((failed as Error).message).toBe('it failed: "quoted"');
    const got: unknown[] = [];
    on("downloads:changed", (p) => got.push(p));
    listeners[0]!({ id: "d1" });
    expect(got).toEqual([{ id: "d1" }]);
    await expect(win.size()).resolves.toMatchObject({ pageHeight: 360 });
    await expect(win.setSize(0, 0)).rejects.toThrow("bad call");
  });

  it("is none outside the program's window", () => {
    (globalThis as { window?: unknown }).window = {};
    expect(shellTransport()).toBeUndefined();
  });
});
