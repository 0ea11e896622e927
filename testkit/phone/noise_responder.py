#!/usr/bin/python3
"""An independent Noise responder (python3-dissononce) for the phone link's tests.

Listens on 127.0.0.1, prints "port N", takes one connection and runs the responder side of the
handshake over raw frames (2-byte big-endian length, then the message). It then prints the
initiator's static key ("rs HEX") and the handshake hash ("hash HEX") and echoes each transport
frame back under its own keys. The plaintext b"flip" is answered with a frame that has one bit
flipped. The PC closing its sending direction ends the script with "bye".

Usage: noise_responder.py PROTOCOL STATIC_HEX PROLOGUE_HEX [PSK_HEX]
"""

import socket
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.keypair import KeyPair
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    header = read_exact(conn, 2)
    if header is None:
        return None
    length = int.from_bytes(header, "big")
    return read_exact(conn, length) if length else b""


def write_frame(conn, content):
    conn.sendall(len(content).to_bytes(2, "big") + content)


def main():
    protocol, static_hex, prologue_hex = sys.argv[1:4]
    psk = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else None

    pattern = XXHandshakePattern()
    if protocol == "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s":
        pattern = PSKPatternModifier(3).modify(pattern)
    elif protocol != "Noise_XX_25519_ChaChaPoly_BLAKE2s":
        print("unsupported " + protocol, flush=True)
        return 2

    dh = X25519DH()
    static = dh.generate_keypair(PrivateKey(bytes.fromhex(static_hex)))
    handshake = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    handshake.initialize(pattern, False, bytes.fromhex(prologue_hex), s=static,
                         psks=[psk] if psk is not None else None)
    assert handshake.protocol_name == protocol

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print("port %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(30)

    payload = bytearray()
    handshake.read_message(read_frame(conn), payload)
    message = bytearray()
    handshake.write_message(b"respondedor", message)
    write_frame(conn, bytes(message))
    payload = bytearray()
    initiator_to_us, us_to_initiator = handshake.read_message(read_frame(conn), payload)
    print("rs " + handshake.rs.data.hex(), flush=True)
    print("hash " + handshake.symmetricstate.get_handshake_hash().hex(), flush=True)

    while True:
        frame = read_frame(conn)
        if frame is None:
            break
        plain = initiator_to_us.decrypt_with_ad(b"", frame)
        if plain == b"flip":
            sealed = bytearray(us_to_initiator.encrypt_with_ad(b"", b"tampered"))
            sealed[3] ^= 0x10
            write_frame(conn, bytes(sealed))
        else:
            write_frame(conn, us_to_initiator.encrypt_with_ad(b"", plain))
    print("bye", flush=True)
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
