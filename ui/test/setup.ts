import { afterEach, beforeEach } from "vitest";
import { installShell, shell } from "./shell-double";

// React's act() warnings are only meaningful when this flag is set.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// jsdom lays nothing out and has no scrolling; the page's calls to bring an element into view do nothing here.
// (Files that run without a document have no Element at all.)
if (typeof Element !== "undefined") Element.prototype.scrollIntoView ??= () => undefined;

installShell();
// A package kind that cannot install itself: the root's check at start asks no feed and ends at once.
// Tests of the update flow answer differently.
beforeEach(() => shell.answer("plugin:app|bundle_type", () => "deb"));
afterEach(() => shell.reset());
