// The page's few layout choices in the web view's local storage. Storage that can't be read or
// written counts as empty: the page starts and works without it.

export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // Nothing kept: the choice lasts as long as the page.
  }
}

export const sidebarKey = "zorv:sidebar";
