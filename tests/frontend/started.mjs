// Waiting for the window's page: its start on a real back end, shared by the dev bridge's tests,
// and a dialog's focus, shared by every browser test.

// Waits until the dialog named name holds the focus. A dialog takes it once it is drawn; keys
// pressed before that go to whatever had it.
export const focusIn = (page, name) =>
  page.waitForFunction((n) => document.activeElement?.closest("[role=dialog]")?.getAttribute("aria-label") === n, name);

// Waits for the page's start on the back end: no browser ever connected to this back end, so the
// start ends by offering the browser setup, which is closed.
export async function started(page) {
  await page.waitForFunction(() => window.zorvState?.ready.value === true, null, { timeout: 60000 });
  const setup = page.getByRole("dialog", { name: "Connect your browser" });
  await setup.waitFor({ timeout: 60000 });
  await focusIn(page, "Connect your browser");
  await page.keyboard.press("Escape");
  await setup.waitFor({ state: "detached" });
}
