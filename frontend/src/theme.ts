// The root element's look attributes, from the settings.

import type { Settings } from "./state";

export function applyTheme(root: HTMLElement, s: Settings): void {
  const set = (name: string, value: string | null) => (value === null ? root.removeAttribute(name) : root.setAttribute(name, value));
  set("data-theme", s.theme === "light" || s.theme === "dark" ? s.theme : null);
  set("data-contrast", s.access?.highContrast ? "more" : null);
  set("data-motion", s.access?.reduceMotion ? "reduce" : null);
  set("data-actions", s.access?.showActions ? "always" : null);
}
