// The cached inbox of the last used account, asked for while the script is still starting, so that the mail
// screen finds its first list (and folder list) answered instead of asking only once it has been created,
// after the account list and the update check at start. The root's own first questions (settings, accounts,
// the package kind for the update check) are asked at the same moment, not only once the root has been drawn.
// Each answer is taken at most once, and only by the first load of the screen; anything else asks the core as
// usual.
import { api, canSelfUpdate } from "./api";
import type { Account, Folder, MessagePage, Reply, Settings } from "./model";
import { LAST_ACCOUNT_KEY, readStored } from "./storage";

interface Early {
  accountId: string;
  list?: Promise<Reply<MessagePage>>;
  folders?: Promise<Reply<Folder[]>>;
}

interface EarlyRoot {
  settings?: Promise<Settings>;
  accounts?: Promise<Reply<Account[]>>;
  selfUpdate?: Promise<boolean>;
}

let early: Early | undefined;
let root: EarlyRoot | undefined;

/** A question asked early whose answer nobody took rejects unheard. */
function quiet<T>(p: Promise<T>): Promise<T> {
  p.catch(() => {});
  return p;
}

/**
 * Asks the core for the last used account's cached inbox and folder list (nothing without such an account), then
 * for what the root needs before it draws a screen.
 */
export function askEarly(): void {
  const accountId = readStored<unknown>(LAST_ACCOUNT_KEY, undefined);
  early =
    typeof accountId === "string" && accountId !== ""
      ? {
          accountId,
          list: api.mail.list(accountId, "INBOX", { cachedOnly: true }),
          folders: api.mail.folders(accountId, true),
        }
      : undefined;
  root = {
    settings: quiet(api.settings.get()),
    accounts: quiet(api.accounts.list()),
    selfUpdate: quiet(canSelfUpdate()),
  };
}

function takeRoot<K extends keyof EarlyRoot>(key: K): EarlyRoot[K] {
  const answer = root?.[key];
  if (root) root[key] = undefined;
  return answer;
}

/** The settings asked early, once. */
export const takeEarlySettings = () => takeRoot("settings");
/** The account list asked early, once. */
export const takeEarlyAccounts = () => takeRoot("accounts");
/** Whether the package can replace itself, asked early, once. */
export const takeEarlySelfUpdate = () => takeRoot("selfUpdate");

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
  root = undefined;
}
