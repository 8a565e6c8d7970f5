// Waiting for the window's page to start on a real back end, shared by the dev bridge's tests.

// Waits for the page's start on the back end: no browser ever connected to this back end, so the
// start ends by offering the browser setup, which is closed.
export async function started(page) {
  await page.waitForFunction(() => window.zorvState?.ready.value === true, null, { timeout: 60000 });
  const setup = page.getByRole("dialog", { name: "Connect your browser" });
  await setup.waitFor({ timeout: 60000 });
  await page.keyboard.press("Escape");
  await setup.waitFor({ state: "detached" });
}
