import { afterEach } from "vitest";
import { installShell, shell } from "./shell-double";

// React's act() warnings are only meaningful when this flag is set.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

installShell();
afterEach(() => shell.reset());
