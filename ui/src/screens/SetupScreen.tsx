// The form that connects a mailbox: on first start the whole interface, later the way to add another account.
import { useState } from "react";
import { ChevronDown, ChevronUp, LoaderCircle } from "lucide-react";
import { Wordmark } from "../components/brand";
import { api, CommandError, errorCodeOf, unwrapReply } from "../lib/api";
import { senderLabel } from "../lib/format";
import { SERVER_PRESET } from "../lib/mailtext";
import type { Account, Security, ServerSettings } from "../lib/model";
import { useTexts } from "../lib/texts";

/** The organisation's mail domain, shown as the example address. */
const EXAMPLE_ADDRESS = "name@quenlor.com";

const SERVER_WORDS = {
  de: {
    IMAP: "Posteingangsserver (IMAP)",
    SMTP: "Postausgangsserver (SMTP)",
    notFound: "Servername nicht gefunden",
    refused: "Verbindung abgelehnt",
    timedOut: "keine Antwort (Zeitüberschreitung)",
    certificate: "Zertifikat abgelehnt",
    handshake: "sichere Verbindung fehlgeschlagen",
  },
  en: {
    IMAP: "Incoming server (IMAP)",
    SMTP: "Outgoing server (SMTP)",
    notFound: "server name not found",
    refused: "connection refused",
    timedOut: "no answer (timed out)",
    certificate: "certificate rejected",
    handshake: "secure connection failed",
  },
};

/**
 * The line under a failed account test's headline: which server failed, with its host and port, and why. The
 * core puts the server in front of its reason ("SMTP: Connection refused (os error 111)"); a detail without
 * that mark gives no line.
 */
export function failedServerLine(
  code: string,
  detail: string | undefined,
  server: ServerSettings,
  locale: string,
): string | undefined {
  const m = /^(IMAP|SMTP)(?:: ([\s\S]*))?$/.exec(detail ?? "");
  if (!m) return undefined;
  const words = locale.toLowerCase().startsWith("de") ? SERVER_WORDS.de : SERVER_WORDS.en;
  const which = m[1] as "IMAP" | "SMTP";
  const raw = (m[2] ?? "").trim();
  const host = which === "IMAP" ? `${server.imapHost.trim()}:${server.imapPort}` : `${server.smtpHost.trim()}:${server.smtpPort}`;
  let reason = raw;
  if (/host not found|not known|could not resolve|no address associated|name resolution/i.test(raw)) reason = words.notFound;
  else if (/connection refused/i.test(raw)) reason = words.refused;
  else if (code === "timeout" || /timed out/i.test(raw)) reason = words.timedOut;
  else if (code === "tls") {
    const word = /certificate|hostname/i.test(raw) ? words.certificate : words.handshake;
    reason = raw ? `${word}: ${raw}` : word;
  }
  return reason ? `${words[which]} ${host} – ${reason}` : `${words[which]} ${host}`;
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
      <select
        className="input"
        aria-label={t.security}
        value={security}
        onChange={(e) => onSecurity(e.target.value as Security)}
      >
        <option value="tls">{t.tls}</option>
        <option value="starttls">{t.starttls}</option>
      </select>
    </fieldset>
  );
}

export function SetupScreen({ onDone, onCancel }: { onDone: (account: Account) => void; onCancel?: () => void }) {
  const { t, locale } = useTexts();
  const [name, setName] = useState("");
  const [nameTyped, setNameTyped] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [server, setServer] = useState<ServerSettings>(SERVER_PRESET);
  const [advanced, setAdvanced] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<{ text: string; server?: string } | undefined>();

  const patch = (p: Partial<ServerSettings>) => setServer((s) => ({ ...s, ...p }));

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(undefined);
    try {
      const account = await unwrapReply(api.accounts.add({ name, email: email.trim(), password, server }));
      setBusy(false);
      onDone(account);
    } catch (err) {
      const code = errorCodeOf(err);
      const detail = err instanceof CommandError ? err.detail : undefined;
      setError({ text: t.errors[code], server: failedServerLine(code, detail, server, locale) });
      setBusy(false);
    }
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
                onSecurity={(imapSecurity) => patch({ imapSecurity })}
              />
              <ServerFields
                title={t.smtpServer}
                host={server.smtpHost}
                port={server.smtpPort}
                security={server.smtpSecurity}
                onHost={(smtpHost) => patch({ smtpHost })}
                onPort={(smtpPort) => patch({ smtpPort })}
                onSecurity={(smtpSecurity) =>
                  patch({ smtpSecurity, smtpPort: smtpSecurity === "tls" ? 465 : 587 })
                }
              />
            </div>
          )}
          <div aria-live="polite">
            {error && (
              <div className="rounded-md bg-bad-tint px-3.5 py-2.5 text-caption text-bad">
                <p>{error.text}</p>
                {error.server && <p className="mt-1 text-label break-words">{error.server}</p>}
              </div>
            )}
          </div>
          <div className="flex justify-end gap-2">
            {onCancel && (
              <button type="button" className="btn-secondary" disabled={busy} onClick={onCancel}>
                {t.cancel}
              </button>
            )}
            <button type="submit" className="btn-primary" disabled={busy}>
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
