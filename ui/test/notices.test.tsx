import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toasts } from "../src/shared/Toasts";
import { newId, type Notices, useNoticeQueue } from "../src/shared/notices";
import { TEXTS_EN } from "../src/lib/texts";
import { TextsContext } from "../src/shared/useTexts";
import { buttonByText, click, mount, type Mounted } from "./screen-helpers";

let ui: Mounted | undefined;
let q: Notices;

function Harness() {
  const { list, notices } = useNoticeQueue();
  q = notices;
  return (
    <TextsContext.Provider value={{ t: TEXTS_EN, locale: "en-GB" }}>
      <Toasts toasts={list} onDismiss={notices.dismissNotice} />
    </TextsContext.Provider>
  );
}

const shown = () => [...ui!.el.querySelectorAll('[role="status"]')].map((n) => n.textContent);
const run = (fn: () => void) => act(fn);
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

beforeEach(() => {
  vi.useFakeTimers();
  ui = mount(<Harness />);
});
afterEach(() => {
  ui?.unmount();
  vi.useRealTimers();
});

describe("notices", () => {
  it("stand three at most, oldest first, and a fourth pushes out even a notice without time-out", () => {
    run(() => q.putNotice("op-1", { text: "Sending in 5 seconds", kind: "pending", action: { label: "Undo", run: () => {} } }));
    run(() => void q.showNotice({ text: "two" }));
    run(() => void q.showNotice({ text: "three" }));
    expect(shown()).toEqual(["Sending in 5 seconds" + "Undo", "two", "three"]);
    run(() => void q.showNotice({ text: "four" }));
    expect(shown()).toEqual(["two", "three", "four"]);
    // changing the pushed-out send notice does not bring it back
    run(() => q.updateNotice("op-1", { text: "Sending …", action: undefined }));
    expect(shown()).toEqual(["two", "three", "four"]);
  });

  it("go after their duration (4 s by default), stay with 0, and a pushed-out notice's timer removes nothing else", () => {
    let quick = "";
    run(() => void q.showNotice({ text: "default" }));
    run(() => void (quick = q.showNotice({ text: "quick" }, 2000)));
    run(() => void q.showNotice({ text: "stays" }, 0));
    expect(quick).not.toBe("");
    advance(1999);
    expect(shown()).toEqual(["default", "quick", "stays"]);
    advance(1);
    expect(shown()).toEqual(["default", "stays"]);
    advance(1999);
    expect(shown()).toEqual(["default", "stays"]);
    advance(1);
    expect(shown()).toEqual(["stays"]);

    run(() => void q.showNotice({ text: "a" }, 1000));
    run(() => void q.showNotice({ text: "b" }, 0));
    run(() => void q.showNotice({ text: "c" }, 0)); // pushes out "stays"
    run(() => void q.showNotice({ text: "d" }, 0)); // pushes out "a", whose timer is still running
    advance(60_000);
    expect(shown()).toEqual(["b", "c", "d"]);
  });

  it("an action runs and its notice goes at once; every notice can be closed", () => {
    const undo = vi.fn();
    run(() => void q.showNotice({ text: "Deleted", action: { label: "Undo", run: undo } }, 5000));
    run(() => void q.showNotice({ text: "plain", kind: "error" }, 0));
    const notices = ui!.el.querySelectorAll('[role="status"]');
    expect(notices[0].querySelector('[aria-label="Close"]')).not.toBeNull();
    click(buttonByText(ui!.el, "Undo"));
    expect(undo).toHaveBeenCalledTimes(1);
    expect(shown()).toEqual(["plain"]);
    click(ui!.el.querySelector('[aria-label="Close"]'));
    expect(shown()).toEqual([]);
  });

  it("a notice under the caller's id changes in place and goes by that id", () => {
    const undo = vi.fn();
    run(() => q.putNotice("op-7", { text: "Sending in 5 seconds", kind: "pending", action: { label: "Undo", run: undo } }));
    run(() => void q.showNotice({ text: "later" }, 0));
    advance(10_000);
    run(() => q.updateNotice("op-7", { text: "Sending …", action: undefined }));
    expect(shown()).toEqual(["Sending …", "later"]);
    expect(buttonByText(ui!.el, "Undo")).toBeUndefined();
    run(() => q.dismissNotice("op-7"));
    run(() => q.dismissNotice("op-7"));
    expect(shown()).toEqual(["later"]);
  });

  it("new ids are UUIDs where the web view offers them, else the text of a random number", () => {
    expect(newId()).toMatch(/^[0-9a-f-]{36}$/);
    vi.stubGlobal("crypto", {});
    vi.spyOn(Math, "random").mockReturnValue(0.25);
    try {
      expect(newId()).toBe("0.25");
    } finally {
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    }
  });
});
