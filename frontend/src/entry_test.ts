// The page for tests: the window shell when there is one, else the scripted mock that a test put
// in as window.zorvScript before the page loaded (reachable afterwards as window.zorvMock). The
// window's state is window.zorvState, for tests that look at what no control shows.
import { boot } from "./app";
import { shellTransport } from "./bridge";
import { Mock, type Script } from "./mock";
import type { State } from "./state";

declare global {
  interface Window {
    zorvScript?: Script;
    zorvMock?: Mock;
    zorvState?: State;
  }
}

const shell = shellTransport();
let mock: Mock | undefined;
if (!shell) window.zorvMock = mock = new Mock(window.zorvScript ?? {});
window.zorvState = boot(shell ?? mock!);
