// Run in a page that the extension opened in a hidden tab: the page believes it is visible, so a
// video keeps playing while the extension looks for its stream.
Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => false });
Object.defineProperty(Document.prototype, "visibilityState", { configurable: true, get: () => "visible" });
document.addEventListener("visibilitychange", (e) => e.stopImmediatePropagation(), true);
window.requestAnimationFrame = (cb: FrameRequestCallback) => setTimeout(() => cb(performance.now()), 16) as unknown as number;
window.cancelAnimationFrame = (id: number) => clearTimeout(id);
