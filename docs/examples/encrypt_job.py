#!/usr/bin/python3
"""Encrypts a print job for one Lumaquill device and makes the message a relay delivers.

Needs the `cryptography` package (Debian: python3-cryptography).

    python3 encrypt_job.py PUBLIC_KEY_TEXT JOB_JSON

prints the message to publish under the device's printer ID, {"data": "<envelope>"}.
"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def seal_job(public_key_text: str, job: dict) -> str:
    """The envelope of `job` for the device whose public key text (Base64 DER) is given."""
    public_key = serialization.load_der_public_key(base64.b64decode(public_key_text))
    aes_key = AESGCM.generate_key(bit_length=256)  # a fresh 32-byte key for every job
    nonce = os.urandom(12)
    plaintext = json.dumps(job, ensure_ascii=False).encode("utf-8")
    # AESGCM returns the ciphertext with the 16-byte tag appended, as the envelope wants it.
    ciphertext_and_tag = AESGCM(aes_key).encrypt(nonce, plaintext, None)
    encrypted_key = public_key.encrypt(
        aes_key,
        padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None),
    )  # 256 bytes for the device's 2048-bit key
    return base64.b64encode(encrypted_key + nonce + ciphertext_and_tag).decode("ascii")


def relay_message(public_key_text: str, job: dict) -> str:
    """The event data for the relay: the wrapper with the envelope as its `data`."""
    return json.dumps({"data": seal_job(public_key_text, job)})


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: encrypt_job.py PUBLIC_KEY_TEXT JOB_JSON")
    print(relay_message(sys.argv[1], json.loads(sys.argv[2])))
