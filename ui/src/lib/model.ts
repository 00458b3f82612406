// The records that travel between the interface and the native core, in their JSON form.

export type Security = "tls" | "starttls";
export type SpecialUse = "inbox" | "drafts" | "sent" | "archive" | "junk" | "trash";
export type Theme = "system" | "light" | "dark";

export const ERROR_CODES = [
  "auth",
  "unreachable",
  "timeout",
  "tls",
  "smtpAuth",
  "smtpRejected",
  "tooLarge",
  "noFolder",
  "noAccount",
  "storage",
  "unknown",
] as const;
export type ErrorCode = (typeof ERROR_CODES)[number];

export interface ServerSettings {
  imapHost: string;
  imapPort: number;
  imapSecurity: Security;
  smtpHost: string;
  smtpPort: number;
  smtpSecurity: Security;
}

export interface Identity {
  name: string;
  address: string;
}

export interface Address {
  name?: string;
  address: string;
}

export interface Account {
  id: string;
  name: string;
  email: string;
  server: ServerSettings;
  color: string;
  signature: string;
  aliases: Identity[];
  notify: boolean;
}

export interface AccountInput {
  name: string;
  email: string;
  password: string;
  server: ServerSettings;
}

export interface AccountUpdate {
  name?: string;
  color?: string;
  signature?: string;
  aliases?: Identity[];
  notify?: boolean;
}

export interface MessageRef {
  accountId: string;
  folder: string;
  uid: number;
}

export interface Folder {
  path: string;
  name: string;
  delimiter: string;
  specialUse?: SpecialUse;
  unseen: number;
  selectable: boolean;
}

export interface MessageSummary extends MessageRef {
  messageId?: string;
  inReplyTo?: string;
  references: string[];
  subject: string;
  from?: Address;
  to: Address[];
  cc: Address[];
  date: string;
  seen: boolean;
  flagged: boolean;
  answered: boolean;
  draft: boolean;
  hasAttachments: boolean;
  size: number;
}

export interface MessagePage {
  folder: string;
  total: number;
  messages: MessageSummary[];
  hasMore: boolean;
  fromCache: boolean;
}

export interface AttachmentInfo {
  index: number;
  filename: string;
  contentType: string;
  size: number;
  preview?: string;
}

export interface MessageDetail extends MessageRef {
  subject: string;
  from?: Address;
  to: Address[];
  cc: Address[];
  bcc: Address[];
  replyTo: Address[];
  date: string;
  messageId?: string;
  inReplyTo?: string;
  references: string[];
  html?: string;
  text?: string;
  hasRemoteContent: boolean;
  attachments: AttachmentInfo[];
  flagged: boolean;
  draft: boolean;
}

export interface AttachmentSource {
  accountId: string;
  folder: string;
  uid: number;
  index: number;
}

export interface OutgoingAttachment {
  filename: string;
  size: number;
  path?: string;
  source?: AttachmentSource;
}

export interface Draft {
  id: string;
  accountId: string;
  from: string;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  html: string;
  text?: string;
  inReplyTo?: string;
  references?: string[];
  replyToRef?: MessageRef;
  attachments: OutgoingAttachment[];
  serverRef?: MessageRef;
  updatedAt: number;
}

export interface Contact {
  name?: string;
  address: string;
  count: number;
  lastUsed: number;
}

export interface Settings {
  theme: Theme;
  conversations: boolean;
  autostart: boolean;
  closeToTray: boolean;
}

export type SettingsPatch = Partial<Settings>;

export interface ListOptions {
  before?: number;
  cachedOnly?: boolean;
}

export type BulkAction =
  | { kind: "delete" | "archive" | "spam" | "notSpam" }
  | { kind: "move"; target: string }
  | { kind: "seen" | "flagged"; value: boolean };

export type OpKind = "send" | "bulk";

export type MailEvent =
  | { type: "folderChanged" | "newMail"; accountId: string; folder: string }
  | { type: "openMessage"; ref: MessageRef }
  | { type: "opDone"; opId: string; kind: OpKind; ok: boolean; error?: ErrorCode; detail?: string }
  | { type: "command"; command: string };

export interface PendingOp {
  opId: string;
  delayMs: number;
}

export interface Undone {
  draft?: Draft;
}

export interface FileDrop {
  phase: "enter" | "drop" | "leave";
  files: OutgoingAttachment[];
}

/** A damaged file of the user's kept aside by the core: its name, and the name of the copy it was kept as. */
export interface KeptAside {
  file: string;
  kept: string;
}

/** The reply envelope of every command that can fail. */
export type Reply<T> = { ok: true; data: T } | { ok: false; error: ErrorCode; detail?: string };
