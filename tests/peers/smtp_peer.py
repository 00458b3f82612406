"""The SMTP peer of the test rig: a submission server on aiosmtpd with a STARTTLS port and an implicit-TLS port.

Run by tests/peers/smtp under /usr/bin/python3 (Debian's interpreter, which has aiosmtpd). It binds both ports on
127.0.0.1 (port 0 = any free one), then writes "STARTTLS_PORT TLS_PORT" to --ports-file.

- AUTH PLAIN and LOGIN, checked against the rig's users file (re-read on every AUTH); mail needs AUTH.
- Every accepted message is stored in --spool as NAME.eml (the bytes as received) and NAME.json (its envelope),
  the .json written last; recipients in --domain are also delivered into Dovecot over LMTP (--lmtp-port).
- Scripted replies, see tests/peers/README.md: per login "+tags" (alice+noop550@quenlor.test) and
  --scripts/LOGIN.json, recipient or sender local part "reply-NNN", headers X-Peer-Reply and X-Peer-Delay,
  password "reply-NNN".
"""
import argparse, asyncio, email.parser, json, logging, os, re, smtplib, ssl, sys, time, warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

warnings.filterwarnings("ignore")
log = logging.getLogger("smtp-peer")

CODE = re.compile(r"^[2-5]\d\d$")


def reply_text(value):
    """A scripted reply: a bare code ("550" or 550) gets a standard text, anything else is sent as it is."""
    value = str(value)
    if CODE.match(value):
        return f"{value} {value[0]}.0.0 Scripted reply {value}"
    return value


class Peer:
    def __init__(self, args):
        self.args = args
        self.seq = 0
        self.domain = args.domain.lower()

    # ---- users and scripts ----
    def users(self):
        result = {}
        with open(self.args.users, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split(":")
                if len(parts) >= 2 and parts[1].startswith("{PLAIN}"):
                    result[parts[0].lower()] = parts[1][len("{PLAIN}"):]
        return result

    @staticmethod
    def split_login(login):
        """alice+noop550+delay2@d -> ("alice@d", {"noop": "550", "delay": "2"})."""
        local, at, domain = login.rpartition("@")
        if not at:
            local, domain = login, ""
        base, *tags = local.split("+")
        script = {}
        for tag in tags:
            m = re.match(r"^([a-z]+)(\d+(?:\.\d+)?)$", tag)
            if m:
                script[m.group(1)] = m.group(2)
        return (base + ("@" + domain if at else "")), script

    def script(self, login):
        if not login:
            return {}
        _, script = self.split_login(login)
        path = os.path.join(self.args.scripts, os.path.basename(login) + ".json")
        try:
            with open(path, encoding="utf-8") as f:
                script.update(json.load(f))
        except FileNotFoundError:
            pass
        except (OSError, ValueError) as e:
            log.warning("bad script %s: %s", path, e)
        return script

    @staticmethod
    def login_of(session):
        data = getattr(session, "login_data", None)
        if isinstance(data, bytes):
            return data.decode("utf-8", "replace")
        return data

    # ---- authentication ----
    def authenticator(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        scripted = self.script(login).get("auth")
        m = re.match(r"^reply-(\d{3})$", password)
        if m:
            scripted = m.group(1)
        if scripted:
            log.info("AUTH %s -> scripted %s", login, scripted)
            return AuthResult(success=False, handled=False, message=reply_text(scripted))
        base, _ = self.split_login(login)
        ok = self.users().get(base.lower()) == password
        log.info("AUTH %s %s -> %s", mechanism, login, "ok" if ok else "invalid")
        if ok:
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    # ---- handler hooks ----
    async def handle_NOOP(self, server, session, envelope, arg):
        scripted = self.script(self.login_of(session)).get("noop")
        return reply_text(scripted) if scripted else "250 2.0.0 OK"

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        m = re.match(r"^reply-(\d{3})@", address or "")
        scripted = m.group(1) if m else self.script(self.login_of(session)).get("mail")
        if scripted:
            return reply_text(scripted)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 2.1.0 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        m = re.match(r"^reply-(\d{3})@", address or "")
        scripted = m.group(1) if m else self.script(self.login_of(session)).get("rcpt")
        if scripted:
            return reply_text(scripted)
        local, _, domain = address.rpartition("@")
        if domain.lower() == self.domain and self.split_login(address)[0].lower() not in self.users():
            return f"550 5.1.1 <{address}>: Recipient address rejected: User unknown"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        login = self.login_of(session)
        script = self.script(login)
        content = envelope.original_content or envelope.content
        if isinstance(content, str):
            content = content.encode("utf-8", "surrogateescape")
        headers = email.parser.BytesHeaderParser().parsebytes(content)
        delay = headers.get("X-Peer-Delay") or script.get("delay")
        if delay:
            await asyncio.sleep(float(delay))
        scripted = headers.get("X-Peer-Reply") or script.get("data")
        if scripted:
            log.info("DATA from %s -> scripted %s", login, scripted)
            return reply_text(str(scripted).strip())

        delivered, failed = [], {}
        local = [r for r in envelope.rcpt_tos if r.rpartition("@")[2].lower() == self.domain]
        if local and self.args.lmtp_port:
            try:
                refused = await asyncio.get_running_loop().run_in_executor(
                    None, self.deliver, envelope.mail_from, local, content)
            except Exception as e:  # the whole delivery failed
                log.warning("LMTP delivery failed: %s", e)
                return f"451 4.3.0 Local delivery failed: {e}"
            failed = {r: f"{c} {m.decode('utf-8', 'replace')}" for r, (c, m) in refused.items()}
            delivered = [r for r in local if r not in refused]
        self.store(content, envelope, session, login, delivered, failed)
        if failed:
            return "451 4.3.0 Local delivery failed for " + ", ".join(failed)
        return "250 2.0.0 OK: queued"

    def deliver(self, mail_from, rcpts, content):
        with smtplib.LMTP("127.0.0.1", self.args.lmtp_port, timeout=30) as lmtp:
            return lmtp.sendmail(mail_from or "", [self.split_login(r)[0] for r in rcpts], content)

    def store(self, content, envelope, session, login, delivered, failed):
        self.seq += 1
        name = f"{time.time_ns()}-{self.seq:06d}"
        spool = self.args.spool
        with open(os.path.join(spool, name + ".eml"), "wb") as f:
            f.write(content)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "rcpt_options": envelope.rcpt_options,
            "login": login,
            "port": getattr(session, "peer_port_kind", None),
            "delivered": delivered,
            "failed": failed,
            "size": len(content),
        }
        tmp = os.path.join(spool, name + ".json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(meta, f)
        os.rename(tmp, os.path.join(spool, name + ".json"))
        log.info("stored %s from %s to %s (delivered %s)", name, envelope.mail_from, envelope.rcpt_tos, delivered)


class PeerSMTP(SMTP):
    """Marks each session with the kind of port it came in on; takes the AUTH= parameter of MAIL."""

    def __init__(self, handler, kind, **kw):
        super().__init__(handler, **kw)
        self.kind = kind

    def _create_session(self):
        session = super()._create_session()
        session.peer_port_kind = self.kind
        return session

    async def smtp_MAIL(self, arg):
        # The AUTH= parameter (RFC 4954 section 5) that a relaying submission server adds is taken and dropped.
        if arg:
            arg = " ".join(p for p in arg.split(" ") if not p.upper().startswith("AUTH="))
        return await super().smtp_MAIL(arg)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--users", required=True)
    ap.add_argument("--spool", required=True)
    ap.add_argument("--scripts", required=True)
    ap.add_argument("--domain", default="quenlor.test")
    ap.add_argument("--lmtp-port", type=int, default=0)
    ap.add_argument("--starttls-port", type=int, default=0)
    ap.add_argument("--tls-port", type=int, default=0)
    ap.add_argument("--ports-file", required=True)
    args = ap.parse_args()
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s", stream=sys.stderr)
    os.makedirs(args.spool, exist_ok=True)
    os.makedirs(args.scripts, exist_ok=True)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    peer = Peer(args)
    common = dict(hostname="localhost", enable_SMTPUTF8=True, auth_required=True, authenticator=peer.authenticator)
    loop = asyncio.get_running_loop()
    starttls = await loop.create_server(
        lambda: PeerSMTP(peer, "starttls", tls_context=ctx, require_starttls=True, **common),
        host="127.0.0.1", port=args.starttls_port)
    implicit = await loop.create_server(
        lambda: PeerSMTP(peer, "tls", auth_require_tls=False, **common),
        host="127.0.0.1", port=args.tls_port, ssl=ctx)
    ports = f"{starttls.sockets[0].getsockname()[1]} {implicit.sockets[0].getsockname()[1]}\n"
    with open(args.ports_file + ".tmp", "w") as f:
        f.write(ports)
    os.rename(args.ports_file + ".tmp", args.ports_file)
    log.info("listening: %s", ports.strip())
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
