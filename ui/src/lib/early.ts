// The cached inbox of the last used account, asked for while the script is still starting, so that the mail
// screen finds its first list (and folder list) answered instead of asking only once it has been created,
// after the account list and the update check at start. Each answer is taken at most once, and only by the
// first load of the mail screen; anything else asks the core as usual.
import { api } from "./api";
import type { Folder, MessagePage, Reply } from "./model";
import { LAST_ACCOUNT_KEY, readStored } from "./storage";

interface Early {
  accountId: string;
  list?: Promise<Reply<MessagePage>>;
  folders?: Promise<Reply<Folder[]>>;
}

let early: Early | undefined;

/** Asks the core for the last used account's cached inbox and folder list; nothing without such an account. */
export function askEarly(): void {
  const accountId = readStored<unknown>(LAST_ACCOUNT_KEY, undefined);
  if (typeof accountId !== "string" || accountId === "") return;
  early = {
    accountId,
    list: api.mail.list(accountId, "INBOX", { cachedOnly: true }),
    folders: api.mail.folders(accountId, true),
  };
}

/** The early cached list when it is the one asked for; the first call ends the early list either way. */
export function takeEarlyList(accountId: string, folder: string): Promise<Reply<MessagePage>> | undefined {
  const e = early;
  const list = e?.list;
  if (e) e.list = undefined;
  return e && e.accountId === accountId && folder === "INBOX" ? list : undefined;
}

/** The early cached folder list when it is the one asked for; the first call ends it either way. */
export function takeEarlyFolders(accountId: string): Promise<Reply<Folder[]>> | undefined {
  const e = early;
  const folders = e?.folders;
  if (e) e.folders = undefined;
  return e && e.accountId === accountId ? folders : undefined;
}

/** Forgets what was asked early, as a fresh page would (tests). */
export function forgetEarly(): void {
  early = undefined;
}
