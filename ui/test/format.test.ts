import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { formatFullDate, formatListDate, formatSize, senderLabel } from "../src/lib/format";

const plain = (s: string) => s.replace(/[\u202f\u00a0]/g, " ");

describe("dates (Europe/Berlin, now = 2026-06-15 10:00 UTC)", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2026-06-15T10:00:00Z"), toFake: ["Date"] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("runs in the pinned time zone", () => {
    expect(new Date("2026-06-15T10:00:00Z").getHours()).toBe(12);
  });

  it.each([
    ["today", "2026-06-15T08:05:00Z", "10:05", "10:05", "10:05 AM"],
    ["today by the local day, yesterday in UTC", "2026-06-14T23:30:00Z", "01:30", "01:30", "01:30 AM"],
    ["yesterday by the local day", "2026-06-14T21:30:00Z", "14. Juni", "14 Jun", "Jun 14"],
    ["earlier this year", "2026-03-03T12:00:00Z", "3. März", "3 Mar", "Mar 3"],
    ["last year", "2025-12-24T12:00:00Z", "24.12.2025", "24/12/2025", "12/24/2025"],
  ])("formatListDate: %s", (_name, date, de, gb, us) => {
    expect(formatListDate(date, "de-DE")).toBe(de);
    expect(formatListDate(date, "en-GB")).toBe(gb);
    expect(plain(formatListDate(date, "en-US"))).toBe(us);
  });

  it("formatFullDate gives weekday, day, month name, year and time", () => {
    expect(formatFullDate("2026-06-15T08:05:00Z", "de-DE")).toBe("Montag, 15. Juni 2026 um 10:05");
    expect(formatFullDate("2026-06-15T08:05:00Z", "en-GB")).toBe("Monday, 15 June 2026 at 10:05");
  });

  it("keeps a date it cannot read as it is", () => {
    expect(formatListDate("kaputt", "de-DE")).toBe("kaputt");
    expect(formatFullDate("", "de-DE")).toBe("");
  });
});

describe("sizes", () => {
  it.each([
    [0, "0 B", "0 B"],
    [1023, "1.023 B", "1,023 B"],
    [1024, "1 KB", "1 KB"],
    [1536, "1,5 KB", "1.5 KB"],
    [1024 * 1024 * 2.25, "2,3 MB", "2.3 MB"],
    [1024 ** 3, "1 GB", "1 GB"],
    [1024 ** 4, "1.024 GB", "1,024 GB"],
  ])("formatSize(%d)", (bytes, de, en) => {
    expect(formatSize(bytes, "de-DE")).toBe(de);
    expect(formatSize(bytes, "en-GB")).toBe(en);
  });
});

describe("senderLabel", () => {
  it.each([
    ["support@quenlor.com", "Support | Quenlor"],
    ["  Kontakt@Quenlor.DE ", "Kontakt | Quenlor"],
    ["no-reply@vorq.de", "No-Reply | Vorq"],
    ["info@infoquen.de", "Infoquen"],
    ["anna@quenlor.com", ""],
    ["support@example.org", ""],
    ["support", ""],
    ["support@quenlor.com@x", ""],
    ["@quenlor.com", ""],
    ["support@", ""],
    ["constructor@quenlor.com", ""],
    ["tostring@quenlor.com", ""],
    ["support@__proto__", ""],
    ["__proto__@quenlor.com", ""],
  ])("senderLabel(%j) = %j", (address, label) => expect(senderLabel(address)).toBe(label));
});
