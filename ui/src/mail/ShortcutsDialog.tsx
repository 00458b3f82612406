// The overview of the keyboard shortcuts: a small modal dialog, and the table alone for the settings.
import { Fragment, useRef } from "react";
import { X } from "lucide-react";
import { useModal } from "../shared/modal";
import { useTexts } from "../shared/useTexts";

type Row = readonly [string, string];

function Rows({ rows }: { rows: readonly Row[] }) {
  return (
    <tbody>
      {rows.map(([keys, action]) => (
        <tr key={keys} className="border-b border-line last:border-b-0">
          <td className="py-1.5 pr-4 whitespace-nowrap">
            {keys.split(" / ").map((k, i) => (
              <Fragment key={k}>
                {i > 0 && <span className="mx-1 text-muted">/</span>}
                <kbd className="kbd">{k}</kbd>
              </Fragment>
            ))}
          </td>
          <td className="py-1.5 text-ink-soft">{action}</td>
        </tr>
      ))}
    </tbody>
  );
}

/** The whole list in one table with its caption (the settings dialog's tab). */
export function ShortcutTable() {
  const { t } = useTexts();
  return (
    <table className="w-full border-collapse text-sm">
      <caption className="mb-3 text-left font-display text-base font-semibold text-ink">{t.shortcuts}</caption>
      <Rows rows={t.shortcutList} />
    </table>
  );
}

/**
 * The overview: a heading with a close button and the list in two columns, so that it fits a window of the
 * least size (960 by 600) without scrolling. Escape, the close button and a click on the backdrop close it.
 */
export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTexts();
  const ref = useRef<HTMLDialogElement>(null);
  useModal(ref);
  const half = Math.ceil(t.shortcutList.length / 2);
  const columns = [t.shortcutList.slice(0, half), t.shortcutList.slice(half)];
  return (
    // It scrolls, if at all, only in the smallest windows: the dialog itself is no Tab stop (it shows no focus).
    <dialog
      ref={ref}
      tabIndex={-1}
      aria-label={t.shortcuts}
      className="m-auto max-h-[92vh] w-[min(720px,94vw)] overflow-y-auto rounded-xl bg-tile p-6 text-ink shadow-lift outline-none"
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="mb-3 flex items-center justify-between gap-4">
        <h2 id="shortcuts-title" className="text-base font-semibold">
          {t.shortcuts}
        </h2>
        <button type="button" className="btn-icon -my-2 -mr-2" title={t.close} aria-label={t.close} onClick={onClose}>
          <X size={18} aria-hidden="true" />
        </button>
      </div>
      <div className="grid gap-x-8 md:grid-cols-2">
        {columns.map((rows, i) => (
          <table key={i} className="w-full border-collapse self-start text-sm" aria-labelledby="shortcuts-title">
            <Rows rows={rows} />
          </table>
        ))}
      </div>
    </dialog>
  );
}
