// The full-window overlay of the update flow: the check at start, then the download with its bar.
import { useRef } from "react";
import { LoaderCircle } from "lucide-react";
import { Wordmark } from "../shared/brand";
import { useModal } from "../shared/modal";
import type { UpdateState } from "./update";
import { useTexts } from "../shared/useTexts";

/**
 * A modal dialog that fills the window, so that it also covers a dialog that was open when an installation
 * began (modal dialogs stack in the order they open) and nothing below it can be used; Escape does nothing.
 */
export function UpdateOverlay({ state, progress }: UpdateState) {
  const { t } = useTexts();
  const ref = useRef<HTMLDialogElement>(null);
  useModal(ref);
  const percent = Math.max(0, Math.min(100, progress));
  return (
    <dialog
      ref={ref}
      data-ui="update-overlay"
      className="fixed inset-0 m-0 h-full max-h-none w-full max-w-none bg-paper p-0 text-ink backdrop:bg-paper"
      onCancel={(e) => e.preventDefault()}
    >
      <div role="status" aria-live="polite" className="flex h-full flex-col items-center justify-center gap-5">
        <Wordmark large />
        <div className="flex items-center gap-2 text-caption text-muted">
          <LoaderCircle size={16} aria-hidden="true" className="animate-spin text-cherry" />
          <span>{state === "checking" ? t.updateChecking : t.updateInstalling}</span>
        </div>
        {state === "downloading" && (
          <div
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
            className="h-1.5 w-64 overflow-hidden rounded-full bg-sand"
          >
            <div className="h-1.5 rounded-full bg-cherry transition-[width] duration-300" style={{ width: `${percent}%` }} />
          </div>
        )}
      </div>
    </dialog>
  );
}
