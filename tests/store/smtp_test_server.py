#!/usr/bin/python3
"""A real SMTP server for the mail tests (aiosmtpd), on 127.0.0.1 and a port of the system's choice.

  smtp_test_server.py --maildir DIR [--mode plain|starttls|tls] [--cert PEM --key PEM]
                      [--user NAME --password PASS] [--reject-rcpt ADDRESS]

mode plain: no TLS; starttls: STARTTLS offered, AUTH only after it; tls: TLS from the first byte.
With --user, every mail needs a login with that name and password (LOGIN or PLAIN).
--reject-rcpt makes RCPT TO of that address fail with a 550 reply.

Standard output, one line per event:
  READY <port>        listening
  STOPPED / STARTED   answers to the commands "stop" and "start" on standard input
  AUTH <mechanism> <ok|failed>
  MAIL <n>            message n arrived: DIR/<n>.env (sender, then one recipient a line),
                      DIR/<n>.eml (as received), DIR/<n>.subject and DIR/<n>.body (decoded by
                      Python's e-mail parser), DIR/<n>.info (key=value checks of the message)
While stopped the port stays reserved (a bound socket that does not listen), so connections are
refused and no other program can take the port before "start".
"""

import argparse
import asyncio
import email
import email.policy
import email.utils
import os
import socket
import ssl
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Handler:
    def __init__(self, maildir, reject_rcpt):
        self.maildir = maildir
        self.reject_rcpt = reject_rcpt
        self.count = 0

    async def handle_AUTH(self, server, session, envelope, args):
        return MISSING

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.reject_rcpt and address == self.reject_rcpt:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.maildir, str(self.count))
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        info = {
            "defects": str(len(msg.defects)),
            "content-type": msg.get_content_type(),
            "charset": str(msg.get_content_charset()),
            "transfer-encoding": str(msg.get("Content-Transfer-Encoding", "")),
            "mime-version": str(msg.get("MIME-Version", "")),
            "message-id": str(msg.get("Message-ID", "")),
            "from": str(msg.get("From", "")),
            "to": str(msg.get("To", "")),
            "date-parsed": "0",
            "longest-line": str(max((len(line) for line in raw.split(b"\r\n")), default=0)),
        }
        try:
            info["date-parsed"] = "1" if email.utils.parsedate_to_datetime(str(msg["Date"])) else "0"
        except (TypeError, ValueError):
            pass
        files = {
            ".env": "\n".join([envelope.mail_from] + envelope.rcpt_tos).encode(),
            ".eml": raw,
            ".subject": str(msg.get("Subject", "")).encode(),
            ".body": msg.get_content().replace("\r\n", "\n").encode() if not msg.is_multipart() else b"",
            ".info": "".join(f"{k}={v}\n" for k, v in info.items()).encode(),
        }
        for ext, data in files.items():
            with open(base + ext + ".tmp", "wb") as f:
                f.write(data)
            os.rename(base + ext + ".tmp", base + ext)
        say(f"MAIL {self.count}")
        return "250 Message accepted for delivery"


def reuse_port_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    return s


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--maildir", required=True)
    p.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--reject-rcpt")
    args = p.parse_args()

    context = None
    if args.mode != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        say(f"AUTH {mechanism} {'ok' if ok else 'failed'}")
        return AuthResult(success=ok, handled=False)

    handler = Handler(args.maildir, args.reject_rcpt)
    sessions = []

    def factory():
        sessions[:] = [s for s in sessions if s.transport and not s.transport.is_closing()]
        sessions.append(SMTP(handler, hostname="mail.test",
                    tls_context=context if args.mode == "starttls" else None,
                    auth_required=bool(args.user),
                    auth_require_tls=args.mode == "starttls",
                    authenticator=authenticator if args.user else None))
        return sessions[-1]

    loop = asyncio.get_running_loop()
    # Holds the port for the whole run; only the listener below accepts connections.
    holder = reuse_port_socket()
    holder.bind(("127.0.0.1", 0))
    port = holder.getsockname()[1]

    async def start():
        s = reuse_port_socket()
        s.bind(("127.0.0.1", port))
        return await loop.create_server(factory, sock=s, ssl=context if args.mode == "tls" else None)

    server = await start()
    say(f"READY {port}")
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = (await reader.readline()).decode().strip()
        if line in ("", "quit"):
            break
        if line == "stop" and server:
            server.close()
            # A stopped server keeps no session either (a client may hold one open).
            for session in sessions:
                if session.transport:
                    session.transport.close()
            await server.wait_closed()
            server = None
            say("STOPPED")
        elif line == "start" and not server:
            server = await start()
            say("STARTED")
    if server:
        server.close()
    holder.close()


if __name__ == "__main__":
    asyncio.run(main())
