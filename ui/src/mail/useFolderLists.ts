// The folder lists of all accounts: the cached list at once, then the server's; the unread sum goes to the shell.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../lib/api";
import { earlyFolders, takeEarlyFolders } from "../lib/early";
import type { Account, Folder, MessageSummary } from "../lib/model";

/** The sum of the inbox unread counts of all accounts; an account without a folder list counts 0. */
export function unreadTotal(accounts: Account[], folderLists: Record<string, Folder[]>): number {
  let sum = 0;
  for (const a of accounts) {
    const inbox = folderLists[a.id]?.find((f) => f.specialUse === "inbox");
    if (inbox) sum += inbox.unseen;
  }
  return sum;
}

export interface FolderLists {
  folderLists: Record<string, Folder[]>;
  /** The inboxes' unread sum over all accounts. */
  unread: number;
  loadFolders(accountId: string): Promise<void>;
  loadAllFolders(): void;
  /** One unread message fewer in the folder that holds this message (it was opened). */
  countSeen(summary: MessageSummary): void;
}

export function useFolderLists(accounts: Account[]): FolderLists {
  // The first drawing shows the cached folder list asked for while the script started, when it is in.
  const [folderLists, setFolderLists] = useState<Record<string, Folder[]>>(() => {
    const shown: Record<string, Folder[]> = {};
    for (const a of accounts) {
      const folders = earlyFolders(a.id);
      if (folders) shown[a.id] = folders;
    }
    return shown;
  });
  const latestAccounts = useRef(accounts);
  latestAccounts.current = accounts;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const loadFolders = useCallback(async (id: string) => {
    const cached = await (takeEarlyFolders(id) ?? api.mail.folders(id, true));
    if (!mounted.current) return;
    if (cached.ok && cached.data.length > 0) {
      setFolderLists((m) => ((m[id]?.length ?? 0) > 0 ? m : { ...m, [id]: cached.data }));
    }
    const fresh = await api.mail.folders(id);
    if (!mounted.current) return;
    if (fresh.ok) setFolderLists((m) => ({ ...m, [id]: fresh.data }));
  }, []);

  const loadAllFolders = useCallback(() => {
    for (const a of latestAccounts.current) void loadFolders(a.id);
  }, [loadFolders]);

  useEffect(() => {
    for (const a of accounts) void loadFolders(a.id);
  }, [accounts, loadFolders]);

  const unread = unreadTotal(accounts, folderLists);
  useEffect(() => {
    api.app.setUnread(unread);
  }, [unread]);

  const countSeen = useCallback((summary: MessageSummary) => {
    setFolderLists((m) => {
      const fl = m[summary.accountId];
      if (!fl) return m;
      return {
        ...m,
        [summary.accountId]: fl.map((f) => (f.path === summary.folder && f.unseen > 0 ? { ...f, unseen: f.unseen - 1 } : f)),
      };
    });
  }, []);

  return { folderLists, unread, loadFolders, loadAllFolders, countSeen };
}
