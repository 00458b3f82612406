import { afterEach, beforeAll, beforeEach } from "vitest";
import { installShell, shell } from "./shell-double";
import "../src/laterScreens";
import { loadLaterScreens } from "../src/shared/later";

// React's act() warnings are only meaningful when this flag is set.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

installShell();
// The program loads these screens after the first screen is drawn; the tests open them at once.
beforeAll(() => loadLaterScreens());
// A package kind that cannot install itself: the root's check at start asks no feed and ends at once.
// Tests of the update flow answer differently.
beforeEach(() => shell.answer("plugin:app|bundle_type", () => "deb"));
afterEach(() => shell.reset());
