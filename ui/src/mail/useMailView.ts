// What the mail screen shows: the selected account, the folder (or the inboxes of all accounts) and the search.
import { useEffect, useMemo, useState } from "react";
import type { Account, MessageRef } from "../lib/model";
import { LAST_ACCOUNT_KEY, readStored, writeStored } from "../lib/storage";
import type { Texts } from "../lib/texts";

/**
 * The list's view: a new object whenever what the list shows changes (accounts, account, folder, search or
 * language), so that the list and the selection start afresh on it.
 */
export interface MailView {
  accounts: Account[];
  account: Account;
  /** undefined = the inboxes of all accounts */
  folder: string | undefined;
  query: string;
  t: Texts;
}

export interface MailViewState {
  view: MailView;
  account: Account;
  folder: string | undefined;
  query: string;
  allInboxes: boolean;
  setQuery(query: string): void;
  chooseAllInboxes(): void;
  chooseFolder(path: string): void;
  chooseAccount(id: string): void;
  /** Selects an account and nothing else (a removed account's successor). */
  setAccountId(id: string): void;
  /** Shows the folder that holds a message. */
  showFolderOf(ref: MessageRef): void;
}

export function useMailView(accounts: Account[], t: Texts): MailViewState {
  const [accountId, setAccountId] = useState<string>(() => {
    const stored = readStored<unknown>(LAST_ACCOUNT_KEY, undefined);
    return accounts.some((a) => a.id === stored) ? (stored as string) : accounts[0].id;
  });
  const [folder, setFolder] = useState<string | undefined>("INBOX");
  const [query, setQuery] = useState("");
  const account = accounts.find((a) => a.id === accountId) ?? accounts[0];

  useEffect(() => writeStored(LAST_ACCOUNT_KEY, account.id), [account.id]);

  // The combined inbox exists only with several accounts.
  useEffect(() => {
    if (folder === undefined && accounts.length <= 1) setFolder("INBOX");
  }, [folder, accounts.length]);

  const view = useMemo(() => ({ accounts, account, folder, query, t }), [accounts, account, folder, query, t]);
  return {
    view,
    account,
    folder,
    query,
    allInboxes: folder === undefined,
    setQuery,
    chooseAllInboxes: () => {
      setQuery("");
      setFolder(undefined);
    },
    chooseFolder: (path) => {
      setQuery("");
      setFolder(path);
    },
    chooseAccount: (id) => {
      setAccountId(id);
      setQuery("");
      setFolder("INBOX");
    },
    setAccountId,
    showFolderOf: (ref) => {
      setAccountId(ref.accountId);
      setFolder(ref.folder);
    },
  };
}
