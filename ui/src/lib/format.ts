// Dates, sizes and the display-name proposals for role mailboxes.

function parseDate(text: string): Date | undefined {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? undefined : d;
}

/** List rows: the time today, day and short month this year, the full numeric date before. */
export function formatListDate(date: string, locale: string): string {
  const d = parseDate(date);
  if (!d) return date;
  const now = new Date();
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate())
    return new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" }).format(d);
  if (d.getFullYear() === now.getFullYear())
    return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short" }).format(d);
  return new Intl.DateTimeFormat(locale, { day: "2-digit", month: "2-digit", year: "numeric" }).format(d);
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
