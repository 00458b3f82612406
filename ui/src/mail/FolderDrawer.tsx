// The sidebar folded away in a narrow window: a modal panel at the left edge that the list's folder button
// opens. Escape, a click beside it and every choice made in it close it.
import { useRef, type ReactNode } from "react";
import { useModal } from "../shared/modal";

export function FolderDrawer({
  label,
  width,
  onClose,
  children,
}: {
  label: string;
  width: number;
  onClose: () => void;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useModal(ref);
  return (
    <dialog
      ref={ref}
      aria-label={label}
      data-ui="folder-drawer"
      className="fixed top-[10px] bottom-auto left-[10px] m-0 h-[calc(100%-20px)] max-h-none max-w-[calc(100%-20px)] overflow-visible rounded-xl bg-paper px-3 text-ink-soft shadow-lift"
      style={{ width }}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
      onClick={(e) => {
        // a click on the backdrop reaches the dialog itself, outside its box
        if (e.target !== e.currentTarget) return;
        const r = e.currentTarget.getBoundingClientRect();
        if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) onClose();
      }}
    >
      {children}
    </dialog>
  );
}
