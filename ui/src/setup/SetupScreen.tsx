// The form that connects a mailbox: on first start the whole interface, later the way to add another account.
import { useEffect, useRef, useState } from "react";
import { ChevronDown, ChevronUp, LoaderCircle } from "lucide-react";
import { Wordmark } from "../shared/brand";
import { api, CommandError, liveRegion, errorCodeOf, unwrapReply } from "../lib/api";
import { senderLabel } from "../lib/format";
import { SERVER_PRESET } from "../lib/mailtext";
import type { Account, ErrorCode, Security, ServerSettings } from "../lib/model";
import { type Texts } from "../lib/texts";
import { useTexts } from "../shared/useTexts";

/** The organisation's mail domain, shown as the example address. */
const EXAMPLE_ADDRESS = "name@quenlor.com";

/** What the set-up screen shows for a failed check: the headline and, when the core named the server, the line below. */
export interface SetupFailure {
  headline: string;
  /** "<which server> <host>:<port> – <why>", in words a user can act on. */
  line?: string;
  /** The core's own words, kept for the tooltip of the line. */
  raw?: string;
}

/**
 * Reads a failed account check. The core puts the server in front of its reason ("SMTP: connection refused …",
 * or the name alone) and starts the reason with a fixed phrase where it knows the cause ("name not found: …",
 * "no greeting within 10 s", "protocol mismatch: …", "certificate verify failed: …"). The headline follows the
 * cause: a name that does not exist, a port that refuses, a security setting that does not fit the port and a
 * certificate are told apart; the error texts by code stay for everything else.
 */
export function setupFailure(code: ErrorCode, detail: string | undefined, server: ServerSettings, t: Texts): SetupFailure {
  const w = t.setupFailure;
  const m = /^(IMAP|SMTP)(?:: ([\s\S]*))?$/.exec(detail ?? "");
  if (!m) return { headline: t.errors[code] };
  const which = m[1] as "IMAP" | "SMTP";
  const raw = (m[2] ?? "").trim();
  const host = which === "IMAP" ? server.imapHost.trim() : server.smtpHost.trim();
  const where = `${w[which]} ${host}:${which === "IMAP" ? server.imapPort : server.smtpPort}`;
  const seconds = /within (\d+) s\b/.exec(raw)?.[1];
  const after = (prefix: string) => raw.slice(prefix.length).trim();
  // After a working IMAP login the network is fine: an SMTP server on the same host that cannot be reached is
  // a question of its port.
  const sameHost = which === "SMTP" && host.toLowerCase() === server.imapHost.trim().toLowerCase();

  let headline: string = t.errors[code];
  let why: string = raw;
  if (/^name not found\b|^could not resolve to any address/i.test(raw)) {
    headline = w.notFound;
    why = w.nameNotFound;
  } else if (/^name lookup failed\b/i.test(raw)) {
    why = w.lookupFailed;
  } else if (/connection refused/i.test(raw)) {
    headline = w.port;
    why = w.refused;
  } else if (/^no greeting within/.test(raw) && seconds) {
    why = w.noGreeting(seconds);
  } else if (/^no answer to the TLS handshake within/.test(raw) && seconds) {
    why = w.noHandshake(seconds);
  } else if (code === "timeout") {
    why = w.timedOut;
  } else if (/^protocol mismatch\b/.test(raw)) {
    headline = w.mismatch;
    why = w.plainAnswer;
  } else if (/^connection closed during the TLS handshake/.test(raw)) {
    headline = w.mismatch;
    why = w.closedInHandshake;
  } else if (/^unexpected greeting|^unreadable reply|^unexpected reply/.test(raw)) {
    headline = w.wrongService;
    why = which === "IMAP" ? w.wrongServiceIMAP : w.wrongServiceSMTP;
  } else if (code === "tls" && /^certificate verify failed: /.test(raw)) {
    const reason = after("certificate verify failed:");
    why = /mismatch/i.test(reason) ? w.otherName(reason) : w.untrusted(reason);
  } else if (code === "tls") {
    headline = w.tlsOther;
    why = raw ? `${w.secureFailed}: ${raw}` : w.secureFailed;
  } else if (code === "unreachable" && sameHost && raw) {
    headline = w.port;
    why = w.portAfterImap(raw);
  }
  return { headline, line: why ? `${where} – ${why}` : where, raw: raw || undefined };
}

/** The standard port of each security, per server; a port the user chose stays when the security changes. */
const STANDARD_PORTS = {
  imap: { tls: 993, starttls: 143 },
  smtp: { tls: 465, starttls: 587 },
} as const;

/** The port after a change of security: the new standard port while the old one was the old standard, else as it is. */
export function portForSecurity(kind: "imap" | "smtp", port: number, from: Security, to: Security): number {
  return port === STANDARD_PORTS[kind][from] ? STANDARD_PORTS[kind][to] : port;
}

/** An id for one check, by which a cancel names it. */
function newCheckId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `check-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export function ServerFields({
  title,
  host,
  port,
  security,
  onHost,
  onPort,
  onSecurity,
}: {
  title: string;
  host: string;
  port: number;
  security: Security;
  onHost: (host: string) => void;
  onPort: (port: number) => void;
  onSecurity: (security: Security) => void;
}) {
  const { t } = useTexts();
  const portId = `${title.replace(/\W/g, "")}-port`;
  return (
    <fieldset className="flex flex-col gap-2">
      <legend className="label">{title}</legend>
      <div className="flex gap-2">
        <input
          className="input font-mono"
          aria-label={title}
          value={host}
          onChange={(e) => onHost(e.target.value)}
        />
        {/* An emptied field stays empty (0 stands for it) and the form refuses it; five digits fit. */}
        <input
          id={portId}
          className="input port-input w-[80px] shrink-0 tnum"
          aria-label={t.port}
          type="number"
          required
          min={1}
          max={65535}
          value={port === 0 ? "" : port}
          onChange={(e) => onPort(e.target.value === "" ? 0 : Number(e.target.value))}
        />
      </div>
      {/* Drawn like the inputs beside it: the engine's own arrow is replaced by the chevron of the other controls. */}
      <div className="relative">
        <select
          className="input select-input"
          aria-label={t.security}
          value={security}
          onChange={(e) => onSecurity(e.target.value as Security)}
        >
          <option value="tls">{t.tls}</option>
          <option value="starttls">{t.starttls}</option>
        </select>
        <ChevronDown
          size={16}
          aria-hidden="true"
          className="pointer-events-none absolute top-1/2 right-3.5 -translate-y-1/2 text-muted"
        />
      </div>
    </fieldset>
  );
}

export function SetupScreen({ onDone, onCancel }: { onDone: (account: Account) => void; onCancel?: () => void }) {
  const { t } = useTexts();
  const [name, setName] = useState("");
  const [nameTyped, setNameTyped] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [server, setServer] = useState<ServerSettings>(SERVER_PRESET);
  const [advanced, setAdvanced] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<SetupFailure | undefined>();
  // The running check: its id (a cancel names it) and whether the user cancelled it.
  const check = useRef<{ id: string; cancelled: boolean } | undefined>(undefined);
  const submitButton = useRef<HTMLButtonElement>(null);
  // After a cancel the cancel button goes away: the focus moves to the (again enabled) sign-in button.
  const [refocus, setRefocus] = useState(false);
  useEffect(() => {
    if (!refocus || busy) return;
    setRefocus(false);
    submitButton.current?.focus();
  }, [refocus, busy]);

  const patch = (p: Partial<ServerSettings>) => setServer((s) => ({ ...s, ...p }));

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    const running = { id: newCheckId(), cancelled: false };
    check.current = running;
    setBusy(true);
    setError(undefined);
    try {
      const account = await unwrapReply(api.accounts.add({ name, email: email.trim(), password, server }, running.id));
      setBusy(false);
      onDone(account);
    } catch (err) {
      const code = errorCodeOf(err);
      const detail = err instanceof CommandError ? err.detail : undefined;
      // A cancelled check says nothing more: the form is simply editable again.
      if (!running.cancelled) {
        const failure = setupFailure(code, detail, server, t);
        setError(failure);
        api.app.announce([failure.headline, failure.line].filter(Boolean).join(" "), true);
      } else setRefocus(true);
      setBusy(false);
    } finally {
      if (check.current === running) check.current = undefined;
    }
  };

  // Stops the running check; its call then ends (as cancelled, or with the account if it had just passed).
  const cancelCheck = () => {
    const running = check.current;
    if (!running || running.cancelled) return;
    running.cancelled = true;
    void api.mail.undo(running.id).catch(() => undefined);
  };

  return (
    // The column is centred with auto margins, so a form taller than the window scrolls from its top.
    <div className="flex h-full flex-col overflow-y-auto bg-paper p-6" data-ui="setup">
      <div className="m-auto flex w-full max-w-[440px] shrink-0 flex-col items-center gap-6">
        <Wordmark large />
        <form className="card flex w-full flex-col gap-4 p-7" aria-busy={busy} onSubmit={submit}>
          <div>
            <h1 className="text-body-lg">{onCancel ? t.addAccountTitle : t.loginTitle}</h1>
            <p className="mt-1 text-caption text-muted">{t.loginLead}</p>
          </div>
          <div>
            <label className="label" htmlFor="email">
              {t.email}
            </label>
            <input
              id="email"
              className="input"
              type="email"
              required
              autoFocus
              autoComplete="username"
              placeholder={EXAMPLE_ADDRESS}
              value={email}
              onChange={(e) => {
                setEmail(e.target.value);
                if (!nameTyped) setName(senderLabel(e.target.value));
              }}
            />
          </div>
          <div>
            <label className="label" htmlFor="name">
              {t.name}
            </label>
            <input
              id="name"
              className="input"
              autoComplete="name"
              placeholder={t.namePlaceholder}
              value={name}
              onChange={(e) => {
                setName(e.target.value);
                setNameTyped(e.target.value !== "");
              }}
            />
          </div>
          <div>
            <label className="label" htmlFor="password">
              {t.password}
            </label>
            <input
              id="password"
              className="input"
              type="password"
              required
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </div>
          <button
            type="button"
            className="inline-flex items-center gap-1 self-start text-caption font-medium text-muted hover:text-ink"
            aria-expanded={advanced}
            onClick={() => setAdvanced((a) => !a)}
          >
            {t.advanced}
            {advanced ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
          </button>
          {advanced && (
            <div className="flex flex-col gap-4 rounded-lg p-4 shadow-hairline">
              <ServerFields
                title={t.imapServer}
                host={server.imapHost}
                port={server.imapPort}
                security={server.imapSecurity}
                onHost={(imapHost) => patch({ imapHost })}
                onPort={(imapPort) => patch({ imapPort })}
                onSecurity={(imapSecurity) =>
                  setServer((s) => ({
                    ...s,
                    imapSecurity,
                    imapPort: portForSecurity("imap", s.imapPort, s.imapSecurity, imapSecurity),
                  }))
                }
              />
              <ServerFields
                title={t.smtpServer}
                host={server.smtpHost}
                port={server.smtpPort}
                security={server.smtpSecurity}
                onHost={(smtpHost) => patch({ smtpHost })}
                onPort={(smtpPort) => patch({ smtpPort })}
                onSecurity={(smtpSecurity) =>
                  setServer((s) => ({
                    ...s,
                    smtpSecurity,
                    smtpPort: portForSecurity("smtp", s.smtpPort, s.smtpSecurity, smtpSecurity),
                  }))
                }
              />
            </div>
          )}
          {/* Empty, the live region takes no room: it would leave a band of two gaps above the buttons. */}
          <div aria-live={liveRegion("polite")} data-ui="setup-failure" className="empty:-mt-4">
            {error && (
              <div className="rounded-md bg-bad-tint px-3.5 py-2.5 text-caption text-bad">
                <p>{error.headline}</p>
                {error.line && (
                  <p className="mt-1 text-label break-words" title={error.raw}>
                    {error.line}
                  </p>
                )}
              </div>
            )}
          </div>
          <div className="flex justify-end gap-2">
            {/* While a check runs, cancel stops it (also on the first start); otherwise it leaves the screen. */}
            {busy ? (
              <button type="button" className="btn-secondary" data-ui="cancel-check" onClick={cancelCheck}>
                {t.cancel}
              </button>
            ) : (
              onCancel && (
                <button type="button" className="btn-secondary" onClick={onCancel}>
                  {t.cancel}
                </button>
              )
            )}
            <button type="submit" className="btn-primary" disabled={busy} ref={submitButton}>
              {busy ? (
                <>
                  <LoaderCircle size={16} className="animate-spin" aria-hidden="true" />
                  {t.connecting}
                </>
              ) : (
                t.connect
              )}
            </button>
          </div>
        </form>
        <p className="text-label text-muted">{t.loginFooter}</p>
      </div>
    </div>
  );
}
