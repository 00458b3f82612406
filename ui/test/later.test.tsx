import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { later } from "../src/shared/later";
import { mount, type Mounted } from "./screen-helpers";

function Dialog({ title }: { title: string }) {
  return (
    <dialog open aria-label={title}>
      <p>{title} content</p>
    </dialog>
  );
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("screens loaded after the first screen", () => {
  let mounted: Mounted[] = [];
  afterEach(() => {
    mounted.forEach((m) => m.unmount());
    mounted = [];
  });

  it("shows nothing until the file is in, then the whole screen; once loaded it is drawn at once and loaded once", async () => {
    const file = deferred<typeof Dialog>();
    const load = vi.fn(() => file.promise);
    const { Screen } = later(load);
    const first = mount(<Screen title="Settings" />);
    mounted.push(first);
    expect(first.el.innerHTML).toBe("");
    await act(async () => file.resolve(Dialog));
    expect(first.el.querySelector('dialog[aria-label="Settings"]')?.textContent).toBe("Settings content");

    const second = mount(<Screen title="Again" />);
    mounted.push(second);
    expect(second.el.querySelector("dialog")?.textContent).toBe("Again content");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("a failed load draws nothing and is tried again by the next use", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const broken = deferred<typeof Dialog>();
    const load = vi.fn().mockReturnValueOnce(broken.promise).mockResolvedValue(Dialog);
    const screen = later<{ title: string }>(load);
    const first = mount(<screen.Screen title="Composer" />);
    mounted.push(first);
    await act(async () => broken.reject(new Error("missing file")));
    expect(first.el.innerHTML).toBe("");
    expect(error).toHaveBeenCalled();

    await expect(screen.load()).resolves.toBe(Dialog);
    const second = mount(<screen.Screen title="Composer" />);
    mounted.push(second);
    expect(second.el.querySelector("dialog")?.textContent).toBe("Composer content");
    expect(load).toHaveBeenCalledTimes(2);
    error.mockRestore();
  });
});
