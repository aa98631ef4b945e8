#!/usr/bin/env python3
"""A second copy of the person keys, safety codes, chat-key wraps and sealed values, on Debian's
python3-nacl and hashlib alone.

Reads a JSON object on standard input:
  {"private": base64 person private key, "other_public": base64 public key,
   "wrap": a wrap made for "private", "sealed": a value sealed with "chat_key", "chat_key": base64}
and writes one JSON object: this copy's public key and both safety codes, the chat key the wrap
opens to (or the error), the value the seal opens to (or the error), and a wrap and a seal of its own
for the other side to open. --safety-label and --wrap-label replace the two labels.
"""
import argparse
import base64
import hashlib
import json
import os
import sys

from nacl import bindings

SAFETY_LABEL = b"qlm-safety-code-v1"
WRAP_LABEL = b"qlm-chat-key-wrap"


def public_of(private):
    return bindings.crypto_scalarmult_base(private)


def safety_code(label, first, second):
    digest = hashlib.sha256(label + first + second).digest()
    groups = []
    for i in range(8):
        value = int.from_bytes(digest[4 * i:4 * i + 4], "big") % 10000
        groups.append("%04d" % value)
    return " ".join(groups)


def seal(key, plain):
    nonce = os.urandom(24)
    return nonce + bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, None, nonce, key)


def open_sealed(key, sealed):
    if len(sealed) < 40:
        raise ValueError("sealed body too short")
    return bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed[24:], None, sealed[:24], key)


def wrap_key(label, shared, ephemeral_public, recipient_public):
    return hashlib.sha256(label + shared + ephemeral_public + recipient_public).digest()


def wrap(label, chat_key, recipient_public):
    ephemeral = os.urandom(32)
    ephemeral_public = public_of(ephemeral)
    shared = bindings.crypto_scalarmult(ephemeral, recipient_public)
    return ephemeral_public + seal(wrap_key(label, shared, ephemeral_public, recipient_public), chat_key)


def unwrap(label, wrapped, private):
    ephemeral_public = wrapped[:32]
    shared = bindings.crypto_scalarmult(private, ephemeral_public)
    return open_sealed(wrap_key(label, shared, ephemeral_public, public_of(private)), wrapped[32:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--safety-label", default=SAFETY_LABEL.decode())
    parser.add_argument("--wrap-label", default=WRAP_LABEL.decode())
    args = parser.parse_args()
    safety_label = args.safety_label.encode()
    label = args.wrap_label.encode()
    given = json.load(sys.stdin)
    b64 = base64.b64decode
    private = b64(given["private"])
    other = b64(given["other_public"])
    chat_key = b64(given["chat_key"])
    own = public_of(private)
    out = {
        "public": base64.b64encode(own).decode(),
        "code_own_first": safety_code(safety_label, own, other),
        "code_other_first": safety_code(safety_label, other, own),
    }
    try:
        out["unwrapped"] = base64.b64encode(unwrap(label, b64(given["wrap"]), private)).decode()
    except Exception as error:  # the other copy reports what failed
        out["unwrap_error"] = str(error)
    try:
        out["opened"] = json.loads(open_sealed(chat_key, b64(given["sealed"])).decode())
    except Exception as error:
        out["open_error"] = str(error)
    out["wrap"] = base64.b64encode(wrap(label, chat_key, own)).decode()
    value = json.dumps({"text": "from the other copy", "n": 2}, separators=(",", ":"))
    out["sealed"] = base64.b64encode(seal(chat_key, value.encode())).decode()
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
