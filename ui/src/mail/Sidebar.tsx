// The left column: wordmark, compose, the combined inbox, the folder tree and the account card with its menu.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { LucideIcon } from "lucide-react";
import {
  Archive,
  ChevronsUpDown,
  FileText,
  Folder as FolderIcon,
  Inbox,
  Layers,
  LogOut,
  Plus,
  Send,
  Settings as SettingsIcon,
  ShieldAlert,
  SquarePen,
  Trash,
} from "lucide-react";
import { Wordmark } from "../shared/brand";
import { AccountBadge, ColorDot, folderLabel, Hint } from "../shared/widgets";
import { ownName } from "../lib/format";
import type { Account, Folder, SpecialUse } from "../lib/model";
import { useTexts } from "../shared/useTexts";

export const FOLDER_ICONS: Readonly<Record<SpecialUse, LucideIcon>> = {
  inbox: Inbox,
  sent: Send,
  drafts: FileText,
  trash: Trash,
  junk: ShieldAlert,
  archive: Archive,
};

export function FolderButton({
  icon: Icon,
  label,
  active,
  onClick,
  count,
  accent = false,
  indent = 0,
}: {
  icon: LucideIcon;
  label: string;
  active: boolean;
  onClick: () => void;
  count: number;
  accent?: boolean;
  indent?: number;
}) {
  return (
    <button
      type="button"
      aria-current={active ? "page" : undefined}
      onClick={onClick}
      className={`flex h-10 w-full shrink-0 items-center gap-3 rounded-md pr-3 text-left transition-colors ${
        active ? "bg-tile font-medium text-ink shadow-tile" : "text-ink-soft hover:bg-sand"
      }`}
      style={{ paddingLeft: 14 + 14 * indent }}
    >
      <Icon size={18} aria-hidden="true" className={active ? "text-cherry" : "text-muted"} />
      <span className="min-w-0 flex-1 truncate">{label}</span>
      {count !== 0 && (
        <span
          className={`tnum rounded-full px-2 text-label font-medium ${accent ? "bg-cherry-tint text-cherry" : "text-muted"}`}
        >
          {count}
        </span>
      )}
    </button>
  );
}

/** Indentation of a folder: special folders none, others by the depth of their path. */
export function folderIndent(f: Folder): number {
  if (f.specialUse) return 0;
  return Math.max(0, f.path.split(f.delimiter || "/").length - 1);
}

/**
 * The lines that name an account: its name over its address, or the address alone for an account without a
 * name of its own (one set up without a name is named by its address, which would then stand twice).
 */
function AccountLines({ account }: { account: Account }) {
  const name = ownName(account);
  return (
    <span className="min-w-0 flex-1" title={name ? `${name} <${account.email}>` : account.email}>
      <span className="block truncate text-caption font-medium text-ink">{name || account.email}</span>
      {name && <span className="block truncate text-label text-muted">{account.email}</span>}
    </span>
  );
}

export interface SidebarProps {
  width: number;
  accounts: Account[];
  account: Account;
  folders: Folder[];
  folder: string | undefined;
  allInboxesUnread: number;
  onAllInboxes: () => void;
  onFolder: (path: string) => void;
  onAccount: (id: string) => void;
  onAddAccount: () => void;
  onRemoveAccount: (account: Account) => void;
  /** Writing a new message; the button is left out while there is no composer. */
  onCompose?: () => void;
  /** Opening the settings; the button is left out while there is no settings dialog. */
  onSettings?: () => void;
}

export function Sidebar(props: SidebarProps) {
  const { t } = useTexts();
  const [menuOpen, setMenuOpen] = useState(false);
  const { accounts, account, folders, folder } = props;
  const several = accounts.length > 1;
  const card = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  // The open menu takes the focus on its current account; a press anywhere outside it closes it.
  useEffect(() => {
    if (!menuOpen) return;
    const items = menu.current?.querySelectorAll<HTMLElement>("[role=menuitem]");
    (menu.current?.querySelector<HTMLElement>("[role=menuitem][data-current]") ?? items?.[0])?.focus();
    const outside = (e: PointerEvent) => {
      if (!card.current?.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [menuOpen]);

  // Up and Down, Home and End move through the items; Escape and Tab close the menu.
  // A chosen entry closes the menu and gives the focus back to its button (an entry that moves it elsewhere
  // does so after), never to the page's body, where a screen reader could not say where the user is.
  const choose = (action: () => void) => {
    setMenuOpen(false);
    opener.current?.focus();
    action();
  };

  const onMenuKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = [...(menu.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const to: Record<string, number> = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 };
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      setMenuOpen(false);
      opener.current?.focus();
    } else if (e.key === "Tab") {
      setMenuOpen(false);
    } else if (e.key in to && items.length > 0) {
      e.preventDefault();
      items[(to[e.key] + items.length) % items.length].focus();
    }
  };

  return (
    <aside className="flex h-full shrink-0 flex-col gap-4 py-2" style={{ width: props.width }}>
      <div className="px-3 pt-1">
        <Wordmark />
      </div>
      {props.onCompose && (
        <Hint title={`${t.compose} (C)`}>
          <button type="button" className="btn-primary w-full" onClick={props.onCompose}>
            <SquarePen size={16} aria-hidden="true" />
            {t.compose}
          </button>
        </Hint>
      )}
      <nav aria-label={t.folders} className="flex min-h-0 flex-1 flex-col gap-0.5 overflow-y-auto">
        {several && (
          <>
            <FolderButton
              icon={Layers}
              label={t.allInboxes}
              count={props.allInboxesUnread}
              accent
              active={folder === undefined}
              onClick={props.onAllInboxes}
            />
            <div className="mt-3 mb-1 flex items-center gap-2 px-3.5 text-label text-muted">
              <ColorDot color={account.color} size={6} />
              <span className="truncate">{account.email}</span>
            </div>
          </>
        )}
        {folders
          .filter((f) => f.selectable)
          .map((f) => (
            <FolderButton
              key={f.path}
              icon={f.specialUse ? FOLDER_ICONS[f.specialUse] : FolderIcon}
              label={folderLabel(f, t)}
              active={f.path === folder}
              onClick={() => props.onFolder(f.path)}
              count={f.specialUse === "trash" || f.specialUse === "sent" ? 0 : f.unseen}
              accent={f.specialUse === "inbox"}
              indent={folderIndent(f)}
            />
          ))}
      </nav>
      <div ref={card} className="relative flex items-center gap-1">
        {menuOpen && (
          <div
            ref={menu}
            role="menu"
            aria-label={t.accounts}
            className="absolute bottom-full left-0 z-30 mb-2 w-full rounded-lg bg-tile p-1.5 shadow-lift"
            onKeyDown={onMenuKey}
          >
            <p className="px-2.5 py-1.5 text-label font-medium text-muted">{t.accounts}</p>
            {accounts.map((a) => (
              <button
                key={a.id}
                type="button"
                role="menuitem"
                tabIndex={-1}
                data-current={a.id === account.id ? "" : undefined}
                className={`flex w-full items-center gap-2.5 rounded-md px-2.5 py-2 text-left hover:bg-sand focus-visible:bg-sand ${
                  a.id === account.id ? "bg-cherry-tint" : ""
                }`}
                onClick={() => choose(() => props.onAccount(a.id))}
              >
                <AccountBadge name={a.name || a.email} color={a.color} size={28} />
                <AccountLines account={a} />
              </button>
            ))}
            <hr className="my-1 border-line" />
            <button
              type="button"
              role="menuitem"
              tabIndex={-1}
              className="flex w-full items-center gap-2.5 rounded-md px-2.5 py-2 text-caption hover:bg-sand focus-visible:bg-sand"
              onClick={() => choose(props.onAddAccount)}
            >
              <Plus size={16} aria-hidden="true" />
              {t.addAccount}
            </button>
            <button
              type="button"
              role="menuitem"
              tabIndex={-1}
              className="flex w-full items-center gap-2.5 rounded-md px-2.5 py-2 text-caption text-bad hover:bg-bad-tint focus-visible:bg-bad-tint"
              onClick={() => choose(() => props.onRemoveAccount(account))}
            >
              <LogOut size={16} aria-hidden="true" />
              {t.removeAccount}
            </button>
          </div>
        )}
        <button
          ref={opener}
          type="button"
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          className="flex min-w-0 flex-1 items-center gap-2.5 rounded-lg p-2 text-left hover:bg-sand"
          onClick={() => setMenuOpen((o) => !o)}
        >
          <AccountBadge name={account.name || account.email} color={account.color} />
          <AccountLines account={account} />
          <ChevronsUpDown size={16} aria-hidden="true" className="text-muted" />
        </button>
        {props.onSettings && (
          <Hint title={`${t.settings} (Strg+,)`}>
            <button type="button" className="btn-icon" aria-label={t.settings} onClick={props.onSettings}>
              <SettingsIcon size={18} aria-hidden="true" />
            </button>
          </Hint>
        )}
      </div>
    </aside>
  );
}
