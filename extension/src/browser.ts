// The browser's extension interfaces under one name: the `browser` namespace when there is one,
// else `chrome`; `action`, else `browserAction`; `contextMenus`, else `menus`.

const g = globalThis as any;
export const api: any = g.browser ?? g.chrome;
export const action: any = api?.action ?? api?.browserAction;
export const menus: any = api?.contextMenus ?? api?.menus;

export function isWebAddress(text: string | undefined): boolean {
  if (!text) return false;
  try {
    const u = new URL(text);
    return (u.protocol === "http:" || u.protocol === "https:") && u.hostname !== "";
  } catch {
    return false;
  }
}
