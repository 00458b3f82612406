// Dates, sizes and the display-name proposals for role mailboxes.

function parseDate(text: string): Date | undefined {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? undefined : d;
}

const LIST_DATE_STYLES = {
  time: { hour: "2-digit", minute: "2-digit" },
  dayMonth: { day: "numeric", month: "short" },
  full: { day: "2-digit", month: "2-digit", year: "numeric" },
} as const satisfies Record<string, Intl.DateTimeFormatOptions>;

// Making a date format costs far more than using one, and every row drawn uses one: made once per language.
const listDateFormats = new Map<string, Intl.DateTimeFormat>();

function listDateFormat(locale: string, style: keyof typeof LIST_DATE_STYLES): Intl.DateTimeFormat {
  const key = `${style} ${locale}`;
  let format = listDateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, LIST_DATE_STYLES[style]);
    listDateFormats.set(key, format);
  }
  return format;
}

/** List rows: the time today, day and short month this year, the full numeric date before. */
export function formatListDate(date: string, locale: string): string {
  const d = parseDate(date);
  if (!d) return date;
  const now = new Date();
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate())
    return listDateFormat(locale, "time").format(d);
  if (d.getFullYear() === now.getFullYear()) return listDateFormat(locale, "dayMonth").format(d);
  return listDateFormat(locale, "full").format(d);
}

export function formatFullDate(date: string, locale: string): string {
  const d = parseDate(date);
  if (!d) return date;
  return new Intl.DateTimeFormat(locale, { dateStyle: "full", timeStyle: "short" }).format(d);
}

const UNITS = ["B", "KB", "MB", "GB"] as const;

export function formatSize(bytes: number, locale: string): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const number = new Intl.NumberFormat(locale, { maximumFractionDigits: unit === 0 ? 0 : 1 }).format(value);
  return `${number} ${UNITS[unit]}`;
}

export const ROLE_WORDS: Readonly<Record<string, string>> = {
  abuse: "Abuse",
  admin: "Admin",
  billing: "Billing",
  buchhaltung: "Buchhaltung",
  datenschutz: "Datenschutz",
  dev: "Development",
  hello: "Hallo",
  help: "Hilfe",
  hilfe: "Hilfe",
  info: "Info",
  jobs: "Jobs",
  karriere: "Karriere",
  kontakt: "Kontakt",
  contact: "Kontakt",
  legal: "Legal",
  marketing: "Marketing",
  monitoring: "Monitoring",
  noreply: "No-Reply",
  "no-reply": "No-Reply",
  partner: "Partner",
  postmaster: "Postmaster",
  presse: "Presse",
  pve: "Proxmox",
  rechnung: "Rechnung",
  sales: "Sales",
  security: "Security",
  social: "Social Media",
  status: "Status",
  support: "Support",
  team: "Team",
  vertrieb: "Vertrieb",
  webmaster: "Webmaster",
};

/** Mail domains of the organisation's brands; deployment data. */
export const BRAND_DOMAINS: Readonly<Record<string, string>> = {
  "quenlor.com": "Quenlor",
  "quenlor.de": "Quenlor",
  "vorq.de": "Vorq",
  "infoquen.de": "Infoquen",
};

/**
 * The name an account goes by, or the empty text when it has none of its own: an account set up without a name
 * is named by its address, which beside the address would say it twice.
 */
export function ownName(account: { name: string; email: string }): string {
  const name = account.name.trim();
  return name.toLowerCase() === account.email.trim().toLowerCase() ? "" : name;
}

/** A display name for a role mailbox of a known brand ("Support | Quenlor"), else the empty text. */
export function senderLabel(address: string): string {
  const parts = address.trim().toLowerCase().split("@");
  if (parts.length !== 2 || parts[0] === "" || parts[1] === "") return "";
  const role = Object.hasOwn(ROLE_WORDS, parts[0]) ? ROLE_WORDS[parts[0]] : undefined;
  const brand = Object.hasOwn(BRAND_DOMAINS, parts[1]) ? BRAND_DOMAINS[parts[1]] : undefined;
  if (role === undefined || brand === undefined) return "";
  if (brand.toLowerCase().startsWith(role.toLowerCase())) return brand;
  return `${role} | ${brand}`;
}

// Text of a message shown in the interface (names, subjects, file names). Embedding, override and isolate
// controls only reorder text: a name could show an address backwards or a file name a false extension, so
// they are left out; the order of right-to-left writing itself needs none of them. Characters that draw as
// a wide blank (braille blank, Hangul fillers, the wide spaces) shrink to one space, so that padding cannot
// push what follows out of view.
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
const BLANKS = /(?:[\s\u00A0\u115F\u180E\u2000-\u200A\u2028\u2029\u202F\u205F\u2800\u3000\u3164\uFFA0]|\u1160)+/g;

export function displayText(text: string | undefined | null): string {
  return withoutBidiControls(text).replace(BLANKS, " ").trim();
}

/** The text without its embedding, override and isolate controls, its blanks and line breaks kept (a body). */
export function withoutBidiControls(text: string | undefined | null): string {
  return (text ?? "").replace(BIDI_CONTROLS, "");
}

/** Whether a display name reads like an address of its own ("service@bank.example"). */
export function nameLooksLikeAddress(name: string): boolean {
  return /[@\uFE6B\uFF20]/.test(name);
}

/**
 * The sender as shown: the cleaned name, and whether the real address must stand beside it. A name that
 * reads like an address never stands alone: in a short form (the list) the real address takes its place.
 */
export function senderDisplay(a: { name?: string | null; address: string } | undefined | null): {
  name: string;
  address: string;
  /** The name reads like an address other than the real one. */
  suspicious: boolean;
} {
  const address = a?.address ?? "";
  const name = displayText(a?.name);
  const suspicious = name !== "" && nameLooksLikeAddress(name) && name.toLowerCase() !== address.toLowerCase();
  return { name, address, suspicious };
}

/** One name for short forms: the cleaned name, or the real address when there is none or it reads like one. */
export function shortSender(a: { name?: string | null; address: string }): string {
  const s = senderDisplay(a);
  return s.name === "" || s.suspicious ? s.address : s.name;
}

/**
 * A file name split for display: the name without its extension and the extension (".pdf"), so that the
 * extension stays visible when a long name is cut. Bidi controls are gone first: the extension shown is the
 * real one.
 */
export function fileNameParts(name: string): { stem: string; extension: string } {
  const clean = displayText(name);
  const dot = clean.lastIndexOf(".");
  if (dot <= 0 || dot === clean.length - 1 || clean.length - dot > 12) return { stem: clean, extension: "" };
  return { stem: clean.slice(0, dot), extension: clean.slice(dot) };
}
