// The page in an ordinary browser: no update overlay, no checks; the settings show "Demo" and a manual check
// answers that this is the latest version.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { installShell } from "./shell-double";

let ui: typeof import("./screen-helpers");
let App: typeof import("../src/App").App;
let SettingsDialog: typeof import("../src/settings/SettingsDialog").SettingsDialog;

beforeAll(async () => {
  delete globalThis.__QUENLOR__;
  vi.resetModules();
  ui = await import("./screen-helpers");
  ({ App } = await import("../src/App"));
  ({ SettingsDialog } = await import("../src/settings/SettingsDialog"));
  // importing the whole interface afresh takes long on a busy machine
}, 60_000);

afterAll(() => {
  installShell();
});

describe("without the shell", () => {
  it("shows no overlay, not even at the first drawing, and starts with the set-up screen", async () => {
    const m = ui.mount(<App />);
    expect(m.el.querySelector('[data-ui="update-overlay"]')).toBeNull();
    await ui.flush();
    expect(m.el.querySelector("form h1")).not.toBeNull();
    expect(m.el.querySelector('[data-ui="update-overlay"]')).toBeNull();
    m.unmount();
  });

  it("the settings show the demo version and a manual check finds nothing", async () => {
    const m = ui.mount(
      <SettingsDialog
        settings={{ theme: "system", conversations: true, autostart: false, closeToTray: true }}
        accounts={[ui.account("a1")]}
        initialAccount="a1"
        onSettings={() => undefined}
        onAccount={() => undefined}
        onRemoveAccount={() => undefined}
        onUpdate={() => Promise.reject(new Error("no installation without the shell"))}
        onClose={() => undefined}
      />,
    );
    await ui.flush();
    expect(m.el.textContent).toContain("Installiert ist Version Demo.");
    ui.click(ui.buttonByText(m.el, "Nach Updates suchen"));
    await ui.flush();
    expect(m.el.textContent).toContain("Du hast die neueste Version.");
    m.unmount();
  });
});
