// The command client: one method per native command, the two reply conventions, and the event subscriptions.
import { HAS_SHELL, invoke, listen } from "./bridge";
import { DEFAULT_SETTINGS, htmlToText, textToHtml } from "./mailtext";
import type {
  Account,
  AccountInput,
  AccountUpdate,
  BulkAction,
  Contact,
  Draft,
  ErrorCode,
  FileDrop,
  Folder,
  KeptAside,
  ListOptions,
  MailEvent,
  MessageDetail,
  MessagePage,
  MessageRef,
  OutgoingAttachment,
  PendingOp,
  Reply,
  Settings,
  SettingsPatch,
  Undone,
} from "./model";
import { printMessage, sanitizeHtml } from "./sanitize";

export { HAS_SHELL };

/**
 * A live region's politeness (or "alert" for the alert role), where the page's live regions are what a screen
 * reader hears: in the program, `api.app.announce` tells it instead, and the region stays quiet, so that
 * nothing is said twice.
 */
export function liveRegion<T extends string>(politeness: T): T | "off" | undefined {
  if (!HAS_SHELL) return politeness;
  return politeness === "alert" ? undefined : "off";
}

/** The only error that `unwrapReply` throws: its message and its `code` are the error code. */
export class CommandError extends Error {
  readonly code: ErrorCode;
  /** The core's own words about the failure, when the reply carried them. */
  readonly detail?: string;
  constructor(code: ErrorCode, detail?: string) {
    super(code);
    this.name = "CommandError";
    this.code = code;
    this.detail = detail;
  }
}

export async function unwrapReply<T>(reply: Promise<Reply<T>> | Reply<T>): Promise<T> {
  const r = await reply;
  if (!r.ok) throw new CommandError(r.error, r.detail);
  return r.data;
}

export function errorCodeOf(error: unknown): ErrorCode {
  return error instanceof CommandError ? error.code : "unknown";
}

function rejectionText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/**
 * What a rejected call tells the user. A bare command that fails in the core (a full disk under a save) is
 * rejected with the text of the failure envelope: its detail, or its code when it has none; any other rejection
 * gives its own text.
 */
export function failureReason(e: unknown): string {
  const text = rejectionText(e);
  try {
    const v: unknown = JSON.parse(text);
    if (v && typeof v === "object" && (v as Reply<unknown>).ok === false) {
      const { error, detail } = v as { error?: unknown; detail?: unknown };
      if (typeof detail === "string" && detail !== "") return detail;
      if (typeof error === "string") return error;
    }
  } catch {
    // not an envelope
  }
  return text;
}

/** Invokes a command that answers with the reply envelope; never rejects. */
export function callEnveloped<T>(command: string, args: Record<string, unknown> = {}): Promise<Reply<T>> {
  return invoke<Reply<T>>(command, args).then(
    (r) => r,
    (e: unknown) => ({ ok: false, error: "unknown", detail: rejectionText(e) }) as Reply<T>,
  );
}

function bare<T>(command: string, args: Record<string, unknown>, fallback: () => T): Promise<T> {
  return invoke<T>(command, args).then(
    (v) => v,
    () => fallback(),
  );
}

/** A function that ends one event subscription. */
export type Subscription = () => void;

/**
 * Subscribes to a shell event. A handle called before the shell confirmed the listener still removes it
 * as soon as the confirmation arrives; the on-ready action then never runs.
 */
export function subscribe<T>(event: string, handler: (payload: T) => void, onReady?: () => void): Subscription {
  let active = true;
  let unlisten: (() => void | Promise<void>) | undefined;
  const drop = (fn: () => void | Promise<void>) => {
    try {
      void Promise.resolve(fn()).catch(() => undefined);
    } catch {
      // the shell has already forgotten the listener
    }
  };
  listen(event, (e) => handler(e.payload as T)).then(
    (fn) => {
      if (!active) {
        drop(fn);
        return;
      }
      unlisten = fn;
      onReady?.();
    },
    () => undefined,
  );
  return () => {
    active = false;
    const fn = unlisten;
    unlisten = undefined;
    if (fn) drop(fn);
  };
}

/** The draft as it leaves for the native side: sanitised HTML and the text derived from exactly that. */
export function prepareDraft(draft: Draft): Draft {
  const html = sanitizeHtml(draft.html ?? "");
  return { ...draft, html, text: htmlToText(html) };
}

/**
 * The web view's language tag. Under a POSIX locale the engine may report "C" or "de_DE.UTF-8", which are no
 * language tags and make every date formatter throw: such a value is turned into its tag ("de-DE"), and one that
 * is none at all ("C", "POSIX") gives the engine's own default tag.
 */
export function languageTag(reported: string): string {
  const candidate = reported.replace(/[.@].*$/, "").replace(/_/g, "-");
  try {
    if (/^(c|posix)$/i.test(candidate)) throw new RangeError("no language");
    const [tag] = Intl.getCanonicalLocales(candidate);
    if (tag) return tag;
  } catch {
    // not a language tag
  }
  return new Intl.DateTimeFormat().resolvedOptions().locale;
}

function webviewLocale(): string {
  return typeof navigator !== "undefined" && navigator.language ? languageTag(navigator.language) : "";
}

export const api = {
  locale: (): Promise<string> => Promise.resolve(webviewLocale()),

  settings: {
    get: () => bare<Settings>("settings_get", {}, () => ({ ...DEFAULT_SETTINGS })),
    set: (patch: SettingsPatch) => invoke<Settings>("settings_set", { patch }),
    isDefaultMailClient: () => bare<boolean>("is_default_mail_client", {}, () => false),
    makeDefaultMailClient: () => bare<boolean>("make_default_mail_client", {}, () => false),
  },

  accounts: {
    list: () => callEnveloped<Account[]>("accounts_list"),
    /** With `opId`, "mail.undo(opId)" cancels the account check while it runs. */
    add: (input: AccountInput, opId?: string) => callEnveloped<Account>("accounts_add", { input, opId }),
    update: (id: string, patch: AccountUpdate) => callEnveloped<Account>("accounts_update", { id, patch }),
    setPassword: (id: string, password: string) => callEnveloped<boolean>("accounts_set_password", { id, password }),
    remove: (id: string) => callEnveloped<boolean>("accounts_remove", { id }),
  },

  mail: {
    folders: (accountId: string, cachedOnly?: boolean) =>
      callEnveloped<Folder[]>("mail_folders", { accountId, cachedOnly }),
    list: (accountId: string, folder: string, opts?: ListOptions) =>
      callEnveloped<MessagePage>("mail_list", { accountId, folder, opts }),
    /** With `opId`, "mail.undo(opId)" cancels the search while it runs. */
    search: (accountId: string, folder: string, query: string, opId?: string) =>
      callEnveloped<MessagePage>("mail_search", { accountId, folder, query, opId }),
    /** With `opId`, "mail.undo(opId)" cancels the reading while it runs. */
    get: (ref: MessageRef, opId?: string) => callEnveloped<MessageDetail>("mail_get", { message: ref, opId }),
    bulk: (refs: MessageRef[], action: BulkAction) =>
      callEnveloped<PendingOp>("mail_bulk", { messages: refs, action }),
    undo: (opId: string) => callEnveloped<Undone>("mail_undo", { opId }),
    saveAttachment: (ref: MessageRef, index: number) =>
      callEnveloped<boolean>("mail_save_attachment", { message: ref, index }),
    openAttachment: (ref: MessageRef, index: number) =>
      callEnveloped<boolean>("mail_open_attachment", { message: ref, index }),
    print: async (ref: MessageRef): Promise<Reply<boolean>> => {
      const r = await callEnveloped<MessageDetail>("mail_get", { message: ref });
      if (!r.ok) return r;
      await printMessage(r.data, webviewLocale());
      return { ok: true, data: true };
    },
    send: (draft: Draft) => callEnveloped<PendingOp>("mail_send", { draft: prepareDraft(draft) }),
    pickAttachments: () => bare<OutgoingAttachment[]>("mail_pick_attachments", {}, () => []),
  },

  drafts: {
    /** Never rejects: nothing when the draft was stored, else the reason it was not (`failureReason`). */
    saveLocal: (draft: Draft): Promise<string | undefined> =>
      invoke("drafts_save_local", { draft }).then(
        () => undefined,
        (e: unknown) => failureReason(e),
      ),
    saveServer: (draft: Draft) => callEnveloped<Draft>("drafts_save_server", { draft: prepareDraft(draft) }),
    discard: (draft: Draft) => callEnveloped<boolean>("drafts_discard", { draft }),
    open: async (ref: MessageRef): Promise<Reply<Draft>> => {
      const r = await callEnveloped<Draft>("drafts_open", { message: ref });
      if (!r.ok) return r;
      const { text, ...rest } = r.data;
      const html = typeof rest.html === "string" && rest.html !== "" ? sanitizeHtml(rest.html) : textToHtml(text ?? "");
      return { ok: true, data: { ...rest, html } };
    },
    pending: () =>
      bare<Draft[]>("drafts_pending", {}, () => []).then((list) =>
        list.map((d) => ({ ...d, html: sanitizeHtml(d.html ?? "") })),
      ),
  },

  contacts: {
    suggest: (query: string) => bare<Contact[]>("contacts_suggest", { query }, () => []),
  },

  app: {
    setUnread: (count: number): void => {
      invoke("set_unread", { count }).catch(() => undefined);
    },
    openExternal: (url: string): Promise<void> => invoke("open_external", { url }).then(() => undefined),
    confirm: (text: string, ok: string, cancel: string) => bare<boolean>("confirm", { text, ok, cancel }, () => false),
    /**
     * Tells a screen reader the text at once, without moving the focus (`alert` for a failure); returns at
     * once. Without the shell nothing is said this way: the page's own live regions speak.
     */
    announce: (text: string, alert = false): void => {
      if (!HAS_SHELL || text === "") return;
      invoke("announce", { text, alert }).catch(() => undefined);
    },
  },

  onEvent: (handler: (event: MailEvent) => void): Subscription => subscribe<MailEvent>("mail-event", handler),

  onMailto: (handler: (link: string) => void): Subscription => {
    const drain = () => {
      invoke<string[]>("take_mailto", {}).then(
        (links) => {
          if (Array.isArray(links) && links.length > 0) handler(links[links.length - 1]);
        },
        () => undefined,
      );
    };
    return subscribe<unknown>("mailto", drain, drain);
  },

  onFileDrop: (handler: (drop: FileDrop) => void): Subscription => subscribe<FileDrop>("file-drop", handler),

  /** A damaged file of the user's that the core kept aside (told once, also when it happened before the page listened). */
  onKeptAside: (handler: (what: KeptAside) => void): Subscription => subscribe<KeptAside>("kept-aside", handler),
};

// ---- the environment: version, package kind, updater, restart ----

export async function appVersion(): Promise<string> {
  if (!HAS_SHELL) return "Demo";
  try {
    return String(await invoke("plugin:app|version", {}));
  } catch {
    return "";
  }
}

export async function canSelfUpdate(): Promise<boolean> {
  if (!HAS_SHELL) return false;
  const kind = await invoke("plugin:app|bundle_type", {}).catch(() => "");
  const text = String(kind ?? "").toLowerCase();
  return text === "nsis" || text === "appimage";
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

/** An update offered by the feed: its version, and the shell's download and install of its package. */
export interface UpdateHandle {
  version: string;
  download(onEvent: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

/** While a download runs, the shell reports its progress as the event "updater-download". */
export const DOWNLOAD_EVENT = "updater-download";

interface UpdateMetadata {
  rid: number;
  version: string;
}

export async function checkForUpdate(): Promise<UpdateHandle | undefined> {
  if (!HAS_SHELL) return undefined;
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", { timeout: 10_000 });
  if (!meta) return undefined;
  const rid = meta.rid;
  return {
    version: String(meta.version),
    download: async (onEvent) => {
      const unlisten = await listen(DOWNLOAD_EVENT, (e) => onEvent(e.payload as DownloadEvent)).catch(() => undefined);
      try {
        await invoke("plugin:updater|download", { rid });
      } finally {
        if (unlisten) await Promise.resolve(unlisten()).catch(() => undefined);
      }
    },
    install: () => invoke("plugin:updater|install", { rid }).then(() => undefined),
    close: () => invoke("plugin:resources|close", { rid }).then(() => undefined),
  };
}

export function restartApp(): Promise<void> {
  return invoke("plugin:process|restart", {}).then(() => undefined);
}
