// Mounting screens into jsdom and driving them like a user: typing, clicking, reading texts.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { vi } from "vitest";
import type { Account, Folder, MessagePage, MessageSummary } from "../src/lib/model";
import type { MessageListProps } from "../src/mail/MessageList";
import { settle } from "./shell-double";

export interface Mounted {
  el: HTMLElement;
  root: Root;
  unmount(): void;
}

export function mount(node: ReactNode): Mounted {
  const el = document.createElement("div");
  document.body.appendChild(el);
  const root = createRoot(el);
  act(() => root.render(node));
  return {
    el,
    root,
    unmount: () => {
      act(() => root.unmount());
      el.remove();
    },
  };
}

/** Lets the interface react to settled calls inside act(). */
export async function flush(): Promise<void> {
  await act(async () => {
    await settle();
    await settle();
  });
}

export function type(input: HTMLInputElement | HTMLSelectElement, value: string): void {
  const proto = input instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

export function click(el: Element | null | undefined, init: MouseEventInit = {}): void {
  if (!el) throw new Error("nothing to click");
  act(() => {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ...init }));
  });
}

export function byLabel(el: ParentNode, label: string): HTMLElement {
  const hit = el.querySelector(`[aria-label="${label}"]`);
  if (!hit) throw new Error(`no element labelled ${label}`);
  return hit as HTMLElement;
}

export function buttonByText(el: ParentNode, text: string): HTMLButtonElement | undefined {
  return [...el.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
}

export function account(id: string, over: Partial<Account> = {}): Account {
  return {
    id,
    name: `Name ${id}`,
    email: `${id}@quenlor.com`,
    server: {
      imapHost: "mail.quenlor.com",
      imapPort: 993,
      imapSecurity: "tls",
      smtpHost: "mail.quenlor.com",
      smtpPort: 465,
      smtpSecurity: "tls",
    },
    color: "#2563eb",
    signature: "",
    aliases: [],
    notify: true,
    ...over,
  };
}

export function folder(path: string, over: Partial<Folder> = {}): Folder {
  return { path, name: path, delimiter: "/", unseen: 0, selectable: true, ...over };
}

export function page(messages: MessageSummary[], over: Partial<MessagePage> = {}): MessagePage {
  return { folder: messages[0]?.folder ?? "INBOX", total: messages.length, messages, hasMore: false, fromCache: false, ...over };
}


/** The message list's props with quiet defaults (an empty English inbox, no-op handlers). */
export function listProps(over: Partial<MessageListProps> = {}): MessageListProps {
  return {
    width: 400,
    title: "Inbox",
    threads: [],
    total: 0,
    loading: false,
    offline: false,
    hasMore: false,
    focused: undefined,
    selection: new Set(),
    folderKind: "inbox",
    searching: false,
    ownAddresses: [],
    locale: "en-GB",
    onOpen: vi.fn(),
    onSelection: vi.fn(),
    onLoadMore: vi.fn(),
    onRefresh: vi.fn(),
    onSearch: vi.fn(),
    ...over,
  };
}
