// The bridge contract, interface side: the calls this interface makes and the records it reads are the ones in
// tests/fixtures/bridge/contract.json, which the core's own tests check its dispatcher and records against.
import { describe, expect, it } from "vitest";
import contract from "../../tests/fixtures/bridge/contract.json";
import { api } from "../src/lib/api";
import type {
  Account,
  AccountInput,
  AccountUpdate,
  Address,
  AttachmentInfo,
  AttachmentSource,
  BulkAction,
  Contact,
  Draft,
  Folder,
  Identity,
  ListOptions,
  MailEvent,
  MessageDetail,
  MessagePage,
  MessageRef,
  MessageSummary,
  OutgoingAttachment,
  PendingOp,
  ServerSettings,
  Settings,
  SettingsPatch,
  Undone,
} from "../src/lib/model";
import { ERROR_CODES } from "../src/lib/model";
import { installUpdate } from "../src/update/update";
import { settle, shell } from "./shell-double";

// ---- records: checked by the type checker (npm run typecheck, part of every build) ----

type KeysOf<T> = T extends unknown ? keyof T : never;
/** `true` when both have the same keys; otherwise the keys that differ, which the type checker then shows. */
type SameKeys<Sample, Ours> = [Exclude<KeysOf<Sample>, KeysOf<Ours>>, Exclude<KeysOf<Ours>, KeysOf<Sample>>] extends [
  never,
  never,
]
  ? true
  : { onlyInTheSample: Exclude<KeysOf<Sample>, KeysOf<Ours>>; onlyHere: Exclude<KeysOf<Ours>, KeysOf<Sample>> };

type R = typeof contract.records;
type V = typeof contract.variants;

// Each line fails to type-check when a record gained, lost or renamed a key on one side only.
export const recordShapes: {
  [K in keyof R]: K extends keyof Ours ? SameKeys<R[K], Ours[K]> : "no interface type for this record";
} & { [K in Exclude<keyof Ours, keyof R>]: "no shared sample for this record" } = {
  Settings: true,
  SettingsPatch: true,
  ServerSettings: true,
  Identity: true,
  Address: true,
  Account: true,
  AccountInput: true,
  AccountUpdate: true,
  MessageRef: true,
  Folder: true,
  MessageSummary: true,
  MessagePage: true,
  AttachmentInfo: true,
  MessageDetail: true,
  AttachmentSource: true,
  OutgoingAttachment: true,
  Draft: true,
  Contact: true,
  ListOptions: true,
  PendingOp: true,
  Undone: true,
};
export const variantShapes: {
  BulkAction: SameKeys<V["BulkAction"][number], BulkAction>;
  MailEvent: SameKeys<V["MailEvent"][number], MailEvent>;
} = { BulkAction: true, MailEvent: true };

interface Ours {
  Settings: Settings;
  SettingsPatch: SettingsPatch;
  ServerSettings: ServerSettings;
  Identity: Identity;
  Address: Address;
  Account: Account;
  AccountInput: AccountInput;
  AccountUpdate: AccountUpdate;
  MessageRef: MessageRef;
  Folder: Folder;
  MessageSummary: MessageSummary;
  MessagePage: MessagePage;
  AttachmentInfo: AttachmentInfo;
  MessageDetail: MessageDetail;
  AttachmentSource: AttachmentSource;
  OutgoingAttachment: OutgoingAttachment;
  Draft: Draft;
  Contact: Contact;
  ListOptions: ListOptions;
  PendingOp: PendingOp;
  Undone: Undone;
}

// ---- commands: every call the interface can make, driven through the stand-in shell ----

const ref = contract.records.MessageRef as MessageRef;
const draft = contract.records.Draft as Draft;

/** Each client method, called once with every argument it can send (optional ones too). */
const CALLS: Record<string, () => unknown> = {
  "settings.get": () => api.settings.get(),
  "settings.set": () => api.settings.set({ theme: "dark" }),
  "settings.isDefaultMailClient": () => api.settings.isDefaultMailClient(),
  "settings.makeDefaultMailClient": () => api.settings.makeDefaultMailClient(),
  "accounts.list": () => api.accounts.list(),
  "accounts.add": () => api.accounts.add(contract.records.AccountInput as AccountInput, "op-1"),
  "accounts.update": () => api.accounts.update("a1", { name: "A" }),
  "accounts.setPassword": () => api.accounts.setPassword("a1", "pw"),
  "accounts.remove": () => api.accounts.remove("a1"),
  "mail.folders": () => api.mail.folders("a1", true),
  "mail.list": () => api.mail.list("a1", "INBOX", { cachedOnly: true }),
  "mail.search": () => api.mail.search("a1", "INBOX", "Angebot", "op-2"),
  "mail.get": () => api.mail.get(ref, "op-3"),
  "mail.bulk": () => api.mail.bulk([ref], { kind: "delete" }),
  "mail.undo": () => api.mail.undo("op-1"),
  "mail.saveAttachment": () => api.mail.saveAttachment(ref, 1),
  "mail.openAttachment": () => api.mail.openAttachment(ref, 1),
  "mail.send": () => api.mail.send(draft),
  "mail.pickAttachments": () => api.mail.pickAttachments(),
  "drafts.saveLocal": () => api.drafts.saveLocal(draft),
  "drafts.saveServer": () => api.drafts.saveServer(draft),
  "drafts.discard": () => api.drafts.discard(draft),
  "drafts.open": () => api.drafts.open(ref),
  "drafts.pending": () => api.drafts.pending(),
  "contacts.suggest": () => api.contacts.suggest("bo"),
  "app.setUnread": () => api.app.setUnread(3),
  "app.openExternal": () => api.app.openExternal("https://example.org/"),
  "app.confirm": () => api.app.confirm("Sure?", "Yes", "No"),
  "app.announce": () => api.app.announce("Sent", true),
  onMailto: () => api.onMailto(() => undefined),
  installUpdate: () =>
    installUpdate({ version: "2", download: () => Promise.resolve(), install: () => Promise.resolve() } as never, () => {}),
};

describe("the bridge contract", () => {
  it("names every error code the core sends, in the same order", () => {
    expect([...ERROR_CODES]).toEqual(contract.errorCodes);
  });

  it("calls only the core's commands, each with exactly its argument keys, and reaches every one", async () => {
    for (const c of contract.commands) shell.answer(c.name, () => null);
    shell.answer("plugin:process|restart", () => null);
    for (const call of Object.values(CALLS)) void Promise.resolve(call()).catch(() => undefined);
    await settle();

    const expected = new Map(contract.commands.map((c) => [c.name, [...c.args].sort()]));
    const reached = new Set<string>();
    for (const call of shell.calls) {
      if (call.command.startsWith("plugin:")) continue; // the shell's own environment calls, not commands
      expect(expected.has(call.command), `${call.command} is no command of the core`).toBe(true);
      expect(Object.keys(call.args).sort(), call.command).toEqual(expected.get(call.command));
      reached.add(call.command);
    }
    expect([...expected.keys()].filter((name) => !reached.has(name))).toEqual([]);
  });
});
