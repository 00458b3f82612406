// The notices drawn above everything, centred at the bottom of the window, newest lowest.
import { CircleAlert, CircleCheck, LoaderCircle, X } from "lucide-react";
import type { Notice } from "../lib/notices";
import { useTexts } from "../lib/texts";

export function Toasts({ toasts, onDismiss }: { toasts: readonly Notice[]; onDismiss: (id: string) => void }) {
  const { t } = useTexts();
  return (
    <div
      aria-live="polite"
      className="pointer-events-none fixed inset-x-0 bottom-6 z-50 flex flex-col items-center gap-2"
      data-ui="toasts"
    >
      {toasts.map((n) => (
        <div
          key={n.id}
          role="status"
          className="pointer-events-auto flex min-w-[280px] max-w-[min(560px,92vw)] items-center gap-3 rounded-full bg-ink py-2 pr-2 pl-4 text-sm text-paper shadow-lift"
        >
          {n.kind === "error" ? (
            <CircleAlert size={18} aria-hidden="true" className="shrink-0 text-cherry-soft" />
          ) : n.kind === "pending" ? (
            <LoaderCircle size={18} aria-hidden="true" className="shrink-0 animate-spin" />
          ) : (
            <CircleCheck size={18} aria-hidden="true" className="shrink-0" />
          )}
          <span className="min-w-0 flex-1">{n.text}</span>
          {n.action ? (
            <button
              type="button"
              className="shrink-0 rounded-full bg-paper/15 px-3 py-1 font-semibold hover:bg-paper/25"
              onClick={() => {
                // the notice goes whatever the action does
                try {
                  n.action?.run();
                } finally {
                  onDismiss(n.id);
                }
              }}
            >
              {n.action.label}
            </button>
          ) : (
            <button
              type="button"
              aria-label={t.close}
              title={t.close}
              className="inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-full hover:bg-paper/10"
              onClick={() => onDismiss(n.id)}
            >
              <X size={16} aria-hidden="true" />
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
