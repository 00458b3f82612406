import { act } from "react";
import { createRoot } from "react-dom/client";
import { renderToStaticMarkup } from "react-dom/server";
import { Trash2 } from "lucide-react";
import { describe, expect, it, vi } from "vitest";
import { LogoMark, Wordmark } from "../src/shared/brand";
import {
  AccountBadge,
  Avatar,
  avatarHue,
  AVATAR_HUES,
  badgeColor,
  badgeTextColor,
  folderLabel,
  initials,
  isMessageDetail,
  MoveMenu,
  ToolbarButton,
} from "../src/shared/widgets";
import type { Folder } from "../src/lib/model";
import { TEXTS_DE, TEXTS_EN } from "../src/lib/texts";
import { TextsContext } from "../src/shared/useTexts";

const folder = (over: Partial<Folder>): Folder => ({ path: "INBOX", name: "INBOX", delimiter: "/", unseen: 0, selectable: true, ...over });

describe("badges and avatars", () => {
  it.each([
    ["anna.berg@x.de", "AB"],
    ["Anna", "A"],
    ["", "?"],
    ['"Berg" (Anna)', "BA"],
    ["  _-.@ ", "?"],
    ["émile zola", "ÉZ"],
  ])("initials(%j) = %s", (text, out) => expect(initials(text)).toBe(out));

  it("hashes addresses to one of six hues, the same in any letter case", () => {
    expect(avatarHue("Anna@X.de")).toBe(avatarHue("anna@x.de"));
    expect(avatarHue("")).toBe(345);
    // "a" = 97 -> 97 % 6 = 1; "ab" = 97*31+98 = 3105 -> 3105 % 6 = 3
    expect([avatarHue("a"), avatarHue("ab")]).toEqual([AVATAR_HUES[1], AVATAR_HUES[3]]);
    // wraps at 2^32 like an unsigned 32-bit number
    const long = "z".repeat(40);
    let h = 0;
    for (const c of long) h = (h * 31 + c.charCodeAt(0)) % 2 ** 32;
    expect(avatarHue(long)).toBe(AVATAR_HUES[h % 6]);
  });

  it.each([
    ["#E4F222", "var(--cherry)", "var(--on-cherry)"],
    ["#ffffff", "#ffffff", "#16110f"],
    ["#2563eb", "#2563eb", "#ffffff"],
    ["red", "red", "#ffffff"],
    ["#fff", "#fff", "#ffffff"],
  ])("badge colours of %s", (color, bg, fg) => {
    expect(badgeColor(color)).toBe(bg);
    expect(badgeTextColor(color)).toBe(fg);
  });

  it("draws the avatar from the name's initials and the address's hue", () => {
    const html = renderToStaticMarkup(<Avatar name="Anna Berg" address="anna@x.de" size={50} />);
    const hue = avatarHue("anna@x.de");
    expect(html).toContain(">AB</span>");
    expect(html).toContain('aria-hidden="true"');
    expect(html).toContain(`light-dark(oklch(0.93 0.045 ${hue}), oklch(0.33 0.06 ${hue}))`);
    expect(html).toContain("font-size:18px");
    expect(renderToStaticMarkup(<AccountBadge name="work" color="#E4F222" />)).toContain("background:var(--cherry)");
  });
});

describe("folderLabel", () => {
  it.each([
    [folder({ path: "Projekte.2026.Q1", delimiter: "." }), TEXTS_DE, "Q1"],
    [folder({ path: "a/b/c", delimiter: "" }), TEXTS_DE, "c"],
    [folder({ path: "x/", name: "Fallback", delimiter: "/" }), TEXTS_DE, "Fallback"],
    [folder({ path: "Papierkorb", specialUse: "trash" }), TEXTS_DE, "Papierkorb"],
    [folder({ path: "Deleted Items", specialUse: "trash" }), TEXTS_EN, "Bin"],
  ])("%j", (f, t, out) => expect(folderLabel(f, t)).toBe(out));
});

describe("toolbar and move menu", () => {
  it("titles a toolbar button with its shortcut", () => {
    const html = renderToStaticMarkup(<ToolbarButton label="Löschen" shortcut="Entf" icon={Trash2} danger onClick={() => undefined} />);
    expect(html).toContain('title="Löschen (Entf)"');
    expect(html).toContain('aria-label="Löschen"');
    expect(renderToStaticMarkup(<ToolbarButton label="X" icon={Trash2} onClick={() => undefined} />)).toContain('title="X"');
  });

  it("offers the folders, reports each choice and returns to its first option", () => {
    const el = document.createElement("div");
    document.body.appendChild(el);
    const onMove = vi.fn();
    const root = createRoot(el);
    act(() =>
      root.render(
        <TextsContext.Provider value={{ t: TEXTS_EN, locale: "en-GB" }}>
          <MoveMenu folders={[folder({ path: "Archiv", specialUse: "archive" }), folder({ path: "a/b" })]} onMove={onMove} />
        </TextsContext.Provider>,
      ),
    );
    const select = el.querySelector("select")!;
    expect([...select.options].map((o) => [o.value, o.text])).toEqual([["", "Move to …"], ["Archiv", "Archive"], ["a/b", "b"]]);
    // named once, by its hidden label alone (not the label's text followed by the chosen option's)
    const names = (select.getAttribute("aria-labelledby") ?? "").split(" ").map((id) => document.getElementById(id)?.textContent);
    expect(names).toEqual(["Move to …"]);
    for (let i = 0; i < 2; i++) {
      act(() => {
        select.value = "a/b";
        select.dispatchEvent(new Event("change", { bubbles: true }));
      });
      expect(select.value).toBe("");
    }
    expect(onMove.mock.calls).toEqual([["a/b"], ["a/b"]]);
    act(() => root.unmount());
    el.remove();
  });

  it("tells a loaded detail from placeholders", () => {
    expect(isMessageDetail({ uid: 1 } as never)).toBe(true);
    expect(isMessageDetail({ loading: true })).toBe(false);
    expect(isMessageDetail({ error: "x" })).toBe(false);
    expect(isMessageDetail(undefined)).toBe(false);
  });
});

describe("brand", () => {
  it("draws the mark's layers and the wordmark in both sizes", () => {
    const mark = renderToStaticMarkup(<LogoMark />);
    expect(mark).toContain('width="30"');
    expect(mark).toContain('d="M32 34 L56 23.5 Q58 22 56 20.5 L32 10 L8 20.5 Q6 22 8 23.5 Z"');
    expect(mark.match(/<path/g)).toHaveLength(4);
    const large = renderToStaticMarkup(<Wordmark large />);
    expect(large).toContain('width="40"');
    expect(large).toContain("text-[26px]");
    expect(large).toContain(">Mail</span>");
    const small = renderToStaticMarkup(<Wordmark />);
    expect(small).toContain('width="28"');
    expect(small).toContain("px-2 py-px text-label");
  });
});
