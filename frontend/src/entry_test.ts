// The page for tests: the window shell when there is one; else the dev bridge's WebSocket when the
// address carries its token ("#token=..."); else the scripted mock that a test put in as
// window.zorvScript before the page loaded (reachable afterwards as window.zorvMock). The
// window's state is window.zorvState, for tests that look at what no control shows.
import { boot } from "./app";
import { shellTransport, type Transport } from "./bridge";
import { Mock, type Script } from "./mock";
import type { State } from "./state";
import { wsTransport } from "./ws";

declare global {
  interface Window {
    zorvScript?: Script;
    zorvMock?: Mock;
    zorvState?: State;
  }
}

function pick(): Transport {
  const shell = shellTransport();
  if (shell) return shell;
  const token = new URLSearchParams(location.hash.slice(1)).get("token");
  if (token) return wsTransport(token);
  return (window.zorvMock = new Mock(window.zorvScript ?? {}));
}

window.zorvState = boot(pick());
