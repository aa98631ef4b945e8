#!/usr/bin/python3
"""An SMTP server for the mail tests on Debian's aiosmtpd.

Listens on 127.0.0.1 at --port with TLS from the first byte (--mode implicit), STARTTLS required
(--mode starttls) or no TLS at all (--mode plain); offers the AUTH mechanisms of --mechanisms, of
which XOAUTH2 is a mechanism of this script; writes every message it takes, with its envelope, the
mechanism used and its subject and plain-text body as Python's email package decodes them, as
message-N.json into --out; prints "ready" once it listens.
"""
import argparse
import base64
import email
import email.policy
import json
import os
import signal
import ssl

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--mode", choices=["implicit", "starttls", "plain"], required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--user", required=True)
parser.add_argument("--password", required=True)
parser.add_argument("--token", required=True)
parser.add_argument("--mechanisms", default="PLAIN,LOGIN,XOAUTH2")
parser.add_argument("--out", required=True)
args = parser.parse_args()


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        message = email.message_from_bytes(envelope.content, policy=email.policy.default)
        body = message.get_body(preferencelist=("plain",))
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.content.decode("utf-8", "replace"),
            "mechanism": getattr(session, "qlm_mechanism", ""),
            "subject": str(message["subject"]),
            "content_type": body.get_content_type() if body else "",
            "charset": body.get_content_charset() if body else "",
            "text": body.get_content() if body else "",
        }
        with open(os.path.join(args.out, "message-%d.json" % self.count), "w") as out:
            json.dump(record, out)
        return "250 2.0.0 Ok: queued as T%d" % self.count

    async def auth_XOAUTH2(self, server, words):
        if len(words) == 2:
            given = base64.b64decode(words[1])
        else:
            given = await server.challenge_auth("")
        wanted = ("user=%s\x01auth=Bearer %s\x01\x01" % (args.user, args.token)).encode()
        if given != wanted:
            return AuthResult(success=False, handled=False)
        server.session.qlm_mechanism = "XOAUTH2"
        return AuthResult(success=True, auth_data=args.user)


def authenticator(server, session, envelope, mechanism, auth_data):
    good = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user \
        and auth_data.password.decode() == args.password
    if good:
        session.qlm_mechanism = mechanism
    return AuthResult(success=good)


context = None
if args.mode != "plain":
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
offered = set(args.mechanisms.split(","))
excluded = [m for m in ("PLAIN", "LOGIN", "XOAUTH2") if m not in offered]
kwargs = dict(authenticator=authenticator, auth_exclude_mechanism=excluded, auth_require_tls=args.mode == "starttls")
if args.mode == "starttls":
    kwargs.update(tls_context=context, require_starttls=True)
controller = Controller(Handler(), hostname="127.0.0.1", port=args.port, server_hostname="localhost",
                        ssl_context=context if args.mode == "implicit" else None, server_kwargs=kwargs)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
controller.start()
print("ready", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()
