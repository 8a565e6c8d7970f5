// Every text the window's toast showed, recorded in the page as it changes: a test waits for a
// toast by this record, so that one shown briefly on a busy machine is not missed.

// An init script for the page.
export function recordToasts() {
  window.zorvToasts = [];
  new MutationObserver(() => {
    const text = document.querySelector(".toast")?.textContent;
    if (text && window.zorvToasts.at(-1) !== text) window.zorvToasts.push(text);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

// Waits until a toast showed text (a string it holds, or a pattern it matches).
export function toasted(page, text) {
  const [source, flags] = text instanceof RegExp ? [text.source, text.flags] : [text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), ""];
  return page.waitForFunction(([s, f]) => (window.zorvToasts ?? []).some((t) => new RegExp(s, f).test(t)), [source, flags]);
}
