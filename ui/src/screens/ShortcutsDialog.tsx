// The overview of the keyboard shortcuts: a small modal dialog, and the table alone for the settings.
import { Fragment, useEffect, useRef } from "react";
import { useTexts } from "../lib/texts";

export function ShortcutTable() {
  const { t } = useTexts();
  return (
    <table className="w-full border-collapse text-sm">
      <caption className="mb-3 text-left font-display text-base font-semibold text-ink">{t.shortcuts}</caption>
      <tbody>
        {t.shortcutList.map(([keys, action]) => (
          <tr key={keys} className="border-b border-line last:border-b-0">
            <td className="py-2 pr-4 whitespace-nowrap">
              {keys.split(" / ").map((k, i) => (
                <Fragment key={k}>
                  {i > 0 && <span className="mx-1 text-muted">/</span>}
                  <kbd className="kbd">{k}</kbd>
                </Fragment>
              ))}
            </td>
            <td className="py-2 text-ink-soft">{action}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTexts();
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d || d.open) return;
    if (typeof d.showModal === "function") d.showModal();
    else d.setAttribute("open", "");
  }, []);
  return (
    <dialog
      ref={ref}
      aria-label={t.shortcuts}
      className="m-auto w-[min(440px,92vw)] rounded-xl outline-none bg-tile p-6 text-ink shadow-lift"
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <ShortcutTable />
    </dialog>
  );
}
