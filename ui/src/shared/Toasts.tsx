// The notices drawn above everything, centred at the bottom of the window, newest lowest.
import { useEffect, useRef, useState } from "react";
import { CircleAlert, CircleCheck, LoaderCircle, X } from "lucide-react";
import { api, liveRegion } from "../lib/api";
import type { Texts } from "../lib/texts";
import type { Notice } from "./notices";
import { useTexts } from "./useTexts";

/** Whole seconds left until a moment, never below 0. */
export function secondsLeft(until: number, now: number): number {
  return Math.max(0, Math.ceil((until - now) / 1000));
}

/** The present time, renewed every second while `ticking`. */
function useSecondTick(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, [ticking]);
  return now;
}

/** What a screen reader is told of a notice: its text, its second line and how to undo it. */
export function noticeWords(n: Notice, t: Texts): string {
  return [n.text, n.detail, n.action?.undo ? `– ${t.undoHint}` : undefined].filter(Boolean).join(" ");
}

export function Toasts({ toasts, onDismiss }: { toasts: readonly Notice[]; onDismiss: (id: string) => void }) {
  const { t } = useTexts();
  const now = useSecondTick(toasts.some((n) => n.countdown));
  // Each notice is told once when it comes and again when its words change (a send that starts).
  const told = useRef(new Map<string, string>());
  useEffect(() => {
    const next = new Map<string, string>();
    for (const n of toasts) {
      const words = noticeWords(n, t);
      next.set(n.id, words);
      if (told.current.get(n.id) !== words) api.app.announce(words, n.kind === "error");
    }
    told.current = next;
  }, [toasts, t]);
  return (
    <div
      aria-live={liveRegion("polite")}
      className="pointer-events-none fixed inset-x-0 bottom-6 z-50 flex flex-col items-center gap-2"
      data-ui="toasts"
    >
      {toasts.map((n) => (
        <div
          key={n.id}
          role="status"
          aria-live={liveRegion("polite")}
          className={`pointer-events-auto flex min-w-[280px] max-w-[min(560px,92vw)] items-center gap-3 bg-ink py-2 pr-2 pl-4 text-sm text-paper shadow-lift ${
            n.detail ? "rounded-xl" : "rounded-full"
          }`}
        >
          {n.kind === "error" ? (
            <CircleAlert size={18} aria-hidden="true" className="shrink-0 text-notice-accent" />
          ) : n.kind === "pending" ? (
            <LoaderCircle size={18} aria-hidden="true" className="shrink-0 animate-spin" />
          ) : (
            <CircleCheck size={18} aria-hidden="true" className="shrink-0" />
          )}
          <span className="min-w-0 flex-1">
            {n.countdown ? (
              <>
                {/* the seconds change every second: assistive technology hears the first text only */}
                <span aria-hidden="true" data-ui="countdown">
                  {n.countdown.text(secondsLeft(n.countdown.until, now))}
                </span>
                <span className="sr-only">{n.text}</span>
              </>
            ) : (
              n.text
            )}
            {n.detail && <span className="block whitespace-pre-line break-words text-caption opacity-80">{n.detail}</span>}
            {n.action?.undo && <span className="sr-only">{` – ${t.undoHint}`}</span>}
          </span>
          {n.action && (
            <button
              type="button"
              className="shrink-0 rounded-full bg-paper/15 px-3 py-1 font-semibold hover:bg-paper/25"
              title={n.action.undo ? `${n.action.label} (${t.undoKeys})` : undefined}
              aria-keyshortcuts={n.action.undo ? "Control+Z" : undefined}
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
          )}
          <button
            type="button"
            aria-label={t.close}
            title={t.close}
            className="inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-full hover:bg-paper/10"
            onClick={() => onDismiss(n.id)}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </div>
      ))}
    </div>
  );
}
