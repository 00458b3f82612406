// Small components and helpers shared by several screens.
import { useId, type ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { FolderInput } from "lucide-react";
import type { Folder, MessageDetail } from "../lib/model";
import { type Texts } from "../lib/texts";
import { useTexts } from "./useTexts";

export const AVATAR_HUES = [345, 25, 95, 160, 205, 265] as const;

export function avatarHue(text: string): number {
  let h = 0;
  for (const ch of text.toLowerCase()) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return AVATAR_HUES[h % AVATAR_HUES.length];
}

export function initials(text: string): string {
  const parts = text
    .replace(/["'()|[\]]/g, " ")
    .split(/[\s@._-]+/)
    .filter((p) => p !== "");
  if (parts.length === 0) return "?";
  const first = Array.from(parts[0])[0];
  const second = parts.length > 1 ? Array.from(parts[1])[0] : "";
  return (first + second).toUpperCase();
}

export function Avatar({ name, address, size = 36 }: { name?: string; address?: string; size?: number }) {
  const label = name || address || "?";
  const hue = avatarHue(address || name || "?");
  return (
    <span
      aria-hidden="true"
      className="inline-flex shrink-0 items-center justify-center rounded-full font-medium"
      style={{
        width: size,
        height: size,
        fontSize: 0.36 * size,
        background: `light-dark(oklch(0.93 0.045 ${hue}), oklch(0.33 0.06 ${hue}))`,
        color: `light-dark(oklch(0.4 0.11 ${hue}), oklch(0.87 0.07 ${hue}))`,
      }}
    >
      {initials(label)}
    </span>
  );
}

const ACCENT_SENTINEL = "#e4f222";

export function badgeColor(color: string): string {
  return color.toLowerCase() === ACCENT_SENTINEL ? "var(--cherry)" : color;
}

export function badgeTextColor(color: string): string {
  if (color.toLowerCase() === ACCENT_SENTINEL) return "var(--on-cherry)";
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color);
  if (!m) return "#ffffff";
  const [r, g, b] = [m[1], m[2], m[3]].map((x) => parseInt(x, 16));
  return (299 * r + 587 * g + 114 * b) / 1000 > 140 ? "#16110f" : "#ffffff";
}

export function AccountBadge({ name, color, size = 34 }: { name: string; color: string; size?: number }) {
  return (
    <span
      aria-hidden="true"
      className="inline-flex shrink-0 items-center justify-center rounded-full font-semibold"
      style={{ width: size, height: size, fontSize: 0.38 * size, background: badgeColor(color), color: badgeTextColor(color) }}
    >
      {initials(name)}
    </span>
  );
}

export function ColorDot({ color, size = 8 }: { color: string; size?: number }) {
  return (
    <span
      aria-hidden="true"
      className="inline-block shrink-0 rounded-full"
      style={{ width: size, height: size, background: badgeColor(color) }}
    />
  );
}

export function folderLabel(folder: Folder, texts: Texts): string {
  if (folder.specialUse) return texts.special[folder.specialUse];
  const segments = folder.path.split(folder.delimiter || "/");
  const last = segments[segments.length - 1];
  return last !== "" ? last : folder.name;
}

/**
 * A tooltip with a key hint for the control inside. The hint stands on a wrapper that draws no box: a title on
 * the control itself would be read out after its name, so that a screen reader said the name twice.
 */
export function Hint({ title, children }: { title: string; children: ReactNode }) {
  return (
    <span title={title} className="contents">
      {children}
    </span>
  );
}

export function ToolbarButton({
  label,
  onClick,
  icon: Icon,
  danger = false,
  shortcut,
}: {
  label: string;
  onClick: () => void;
  icon: LucideIcon;
  danger?: boolean;
  shortcut?: string;
}) {
  const button = (
    <button
      type="button"
      className={`btn-icon ${danger ? "hover:bg-bad-tint hover:text-bad" : ""}`}
      title={shortcut ? undefined : label}
      aria-label={label}
      onClick={onClick}
    >
      <Icon size={18} aria-hidden="true" />
    </button>
  );
  return shortcut ? <Hint title={`${label} (${shortcut})`}>{button}</Hint> : button;
}

export function ToolbarSeparator() {
  return <span aria-hidden="true" className="mx-1 h-5 w-px shrink-0 bg-line" />;
}

export function MoveMenu({ folders, onMove }: { folders: Folder[]; onMove: (path: string) => void }) {
  const { t } = useTexts();
  const labelId = useId();
  // The select is invisible over the icon: the icon button draws the focus ring for it. The select is named by
  // the hidden label alone. Its first entry, always the chosen one, is hidden: a screen reader reads a combo
  // box's chosen entry after its name, which would say the name twice, and the entry is no folder to offer.
  return (
    <label
      className="btn-icon relative cursor-pointer has-[select:focus-visible]:outline-2 has-[select:focus-visible]:outline-offset-2 has-[select:focus-visible]:outline-cherry"
      title={t.moveTo}
    >
      <span id={labelId} className="sr-only">
        {t.moveTo}
      </span>
      <FolderInput size={18} aria-hidden="true" />
      <select
        aria-labelledby={labelId}
        className="absolute inset-0 h-full w-full cursor-pointer opacity-0"
        value=""
        onChange={(e) => {
          if (e.target.value !== "") onMove(e.target.value);
        }}
      >
        <option value="" aria-hidden="true">
          {t.moveTo}
        </option>
        {folders.map((f) => (
          <option key={f.path} value={f.path}>
            {folderLabel(f, t)}
          </option>
        ))}
      </select>
    </label>
  );
}

/** A details entry: a loaded message, a loading marker or a localised error text. */
export type DetailsEntry = MessageDetail | { loading: true } | { error: string };

export function isMessageDetail(entry: DetailsEntry | undefined | null): entry is MessageDetail {
  return entry != null && typeof entry === "object" && "uid" in entry;
}
