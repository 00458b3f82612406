// What the first screen needs, asked for while the script is still starting: the settings, the account list and
// whether the package can replace itself (the check at start), and the last used account's cached inbox with its
// folder list. The root and the mail screen find these answered instead of asking only once they have been
// created, one after the other. Each answer is taken at most once, and only by the first asker; anything later
// asks the core as usual.
import { api, canSelfUpdate, unwrapReply } from "./api";
import type { Account, Folder, MessagePage, Reply, Settings } from "./model";
import { LAST_ACCOUNT_KEY, readStored } from "./storage";

interface Early {
  accountId?: string;
  list?: Promise<Reply<MessagePage>>;
  folders?: Promise<Reply<Folder[]>>;
  settings?: Promise<Settings>;
  accounts?: Promise<Reply<Account[]>>;
  selfUpdate?: Promise<boolean>;
  /** The cached list's and folder list's answers once they are in. */
  listAnswer?: Reply<MessagePage>;
  foldersAnswer?: Reply<Folder[]>;
}

let early: Early | undefined;

/** Asks the core for what the first screen needs; the cached inbox only when an account was used last. */
export function askEarly(): void {
  const accountId = readStored<unknown>(LAST_ACCOUNT_KEY, undefined);
  early = {
    settings: api.settings.get(),
    accounts: api.accounts.list(),
    selfUpdate: canSelfUpdate(),
  };
  if (typeof accountId !== "string" || accountId === "") return;
  const e = early;
  e.accountId = accountId;
  e.list = api.mail.list(accountId, "INBOX", { cachedOnly: true });
  e.folders = api.mail.folders(accountId, true);
  e.list.then((r) => (e.listAnswer = r), () => undefined);
  e.folders.then((r) => (e.foldersAnswer = r), () => undefined);
}

function take<K extends "list" | "folders" | "settings" | "accounts" | "selfUpdate">(key: K): Early[K] {
  const e = early;
  if (!e) return undefined;
  const answer = e[key];
  e[key] = undefined;
  return answer;
}

/** The early cached list when it is the one asked for; the first call ends the early list either way. */
export function takeEarlyList(accountId: string, folder: string): Promise<Reply<MessagePage>> | undefined {
  const list = take("list");
  return early?.accountId === accountId && folder === "INBOX" ? list : undefined;
}

/** The early cached folder list when it is the one asked for; the first call ends it either way. */
export function takeEarlyFolders(accountId: string): Promise<Reply<Folder[]>> | undefined {
  const folders = take("folders");
  return early?.accountId === accountId ? folders : undefined;
}

/**
 * The early cached list's page, when it is in, holds messages, is the one asked for and was not taken: the mail
 * screen starts with it (and takes it with `takeEarlyList` when it loads).
 */
export function earlyPage(accountId: string, folder: string): MessagePage | undefined {
  const e = early;
  const r = e?.list && e.accountId === accountId && folder === "INBOX" ? e.listAnswer : undefined;
  return r?.ok && r.data.messages.length > 0 ? r.data : undefined;
}

/** The early cached folder list, when it is in, not empty and not taken. */
export function earlyFolders(accountId: string): Folder[] | undefined {
  const e = early;
  const r = e?.folders && e.accountId === accountId ? e.foldersAnswer : undefined;
  return r?.ok && r.data.length > 0 ? r.data : undefined;
}

/** What the root starts with: the settings, the accounts (empty when they could not be read), the self-update flag. */
export interface StartAnswers {
  /** The web view's language tag ("" when it has none). */
  locale: string;
  settings: Settings;
  accounts: Account[];
  selfUpdate: boolean;
}

/**
 * The root's answers asked for early, once they are all in (each asked now when it was not asked early). The
 * root drawn with them shows its first real screen at once instead of drawing its way through each answer.
 */
export async function takeEarlyStart(): Promise<StartAnswers> {
  const e = early;
  const [locale, settings, accounts, selfUpdate] = await Promise.all([
    api.locale(),
    take("settings") ?? api.settings.get(),
    unwrapReply(take("accounts") ?? api.accounts.list()).catch((): Account[] => []),
    take("selfUpdate") ?? canSelfUpdate(),
  ]);
  // The cached inbox and folders came with them: the mail screen's first drawing can show them.
  await Promise.allSettled([e?.list, e?.folders]);
  return { locale, settings, accounts, selfUpdate };
}

/** Forgets what was asked early, as a fresh page would (tests). */
export function forgetEarly(): void {
  early = undefined;
}
