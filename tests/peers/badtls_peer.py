"""A TLS peer with certificates a client must refuse, for the "tls" failure paths.

Ports (127.0.0.1, written to --ports-file in this order):
  1. implicit TLS, self-signed certificate for localhost
  2. implicit TLS, certificate for wrong.quenlor.test signed by the test CA
  3. IMAP STARTTLS, then the wrong-name certificate
  4. SMTP STARTTLS, then the wrong-name certificate
After a handshake (which a correct client aborts) it greets like an IMAP server and answers every command with BAD.
"""
import argparse, asyncio, os, ssl


def context(certdir, name):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(certdir, name + ".pem"), os.path.join(certdir, name + ".key"))
    return ctx


async def imap_after_tls(reader, writer):
    writer.write(b"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] bad-certificate peer\r\n")
    await writer.drain()
    while line := await reader.readline():
        tag = line.split(b" ", 1)[0]
        writer.write(tag + b" BAD this peer only serves certificates\r\n")
        await writer.drain()


def implicit(ctx):
    async def serve(reader, writer):
        try:
            await imap_after_tls(reader, writer)
        except (OSError, ssl.SSLError, ConnectionError):
            pass
        finally:
            writer.close()
    return serve


def imap_starttls(ctx):
    async def serve(reader, writer):
        try:
            writer.write(b"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] bad-certificate peer\r\n")
            await writer.drain()
            while line := await reader.readline():
                parts = line.strip().split(b" ")
                tag, cmd = parts[0], (parts[1].upper() if len(parts) > 1 else b"")
                if cmd == b"CAPABILITY":
                    writer.write(b"* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n" + tag + b" OK done\r\n")
                elif cmd == b"STARTTLS":
                    writer.write(tag + b" OK Begin TLS negotiation now\r\n")
                    await writer.drain()
                    await writer.start_tls(ctx)
                    await imap_after_tls(reader, writer)
                    return
                else:
                    writer.write(tag + b" BAD STARTTLS first\r\n")
                await writer.drain()
        except (OSError, ssl.SSLError, ConnectionError):
            pass
        finally:
            writer.close()
    return serve


def smtp_starttls(ctx):
    async def serve(reader, writer):
        try:
            writer.write(b"220 localhost bad-certificate peer\r\n")
            await writer.drain()
            while line := await reader.readline():
                cmd = line.strip().split(b" ")[0].upper()
                if cmd in (b"EHLO", b"HELO"):
                    writer.write(b"250-localhost\r\n250-STARTTLS\r\n250 HELP\r\n")
                elif cmd == b"STARTTLS":
                    writer.write(b"220 2.0.0 Ready to start TLS\r\n")
                    await writer.drain()
                    await writer.start_tls(ctx)
                    while line := await reader.readline():
                        writer.write(b"554 5.7.0 this peer only serves certificates\r\n")
                        await writer.drain()
                    return
                elif cmd == b"QUIT":
                    writer.write(b"221 2.0.0 Bye\r\n")
                    await writer.drain()
                    return
                else:
                    writer.write(b"530 5.7.0 Must issue a STARTTLS command first\r\n")
                await writer.drain()
        except (OSError, ssl.SSLError, ConnectionError):
            pass
        finally:
            writer.close()
    return serve


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--certs", required=True)
    ap.add_argument("--ports-file", required=True)
    a = ap.parse_args()
    selfsigned, wrong = context(a.certs, "selfsigned"), context(a.certs, "wrongname")
    servers = [
        await asyncio.start_server(implicit(selfsigned), "127.0.0.1", 0, ssl=selfsigned),
        await asyncio.start_server(implicit(wrong), "127.0.0.1", 0, ssl=wrong),
        await asyncio.start_server(imap_starttls(wrong), "127.0.0.1", 0),
        await asyncio.start_server(smtp_starttls(wrong), "127.0.0.1", 0),
    ]
    ports = " ".join(str(s.sockets[0].getsockname()[1]) for s in servers) + "\n"
    with open(a.ports_file + ".tmp", "w") as f:
        f.write(ports)
    os.rename(a.ports_file + ".tmp", a.ports_file)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
