// The page as the program carries it: it talks only through the window shell.
import { boot } from "./app";
import { shellTransport, unreachable } from "./bridge";

boot(shellTransport() ?? unreachable());
