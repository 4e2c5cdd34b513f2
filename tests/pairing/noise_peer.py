# One side of Noise_IK_25519_ChaChaPoly_SHA256 by dissononce, over hex lines.
# Arguments: role (initiator or responder), own private key, prologue, and
# for the initiator the responder's public key. Prints its public key first.
# After the handshake it sends one transport message ("from python"), then
# reads one from us and prints its plaintext.
import sys
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

role, private, prologue = sys.argv[1:4]
initiator = role == "initiator"
dh = X25519DH()
s = dh.generate_keypair(PrivateKey(bytes.fromhex(private)))
print(s.public.data.hex(), flush=True)
hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
rs = PublicKey(bytes.fromhex(sys.argv[4])) if initiator else None
hs.initialize(IKHandshakePattern(), initiator, prologue.encode(), s=s, rs=rs)

def read():
    return bytes.fromhex(sys.stdin.readline().strip())

if initiator:
    buf = bytearray()
    hs.write_message(b"", buf)
    print(buf.hex(), flush=True)
    c1, c2 = hs.read_message(read(), bytearray())
    send, recv = c1, c2
else:
    hs.read_message(read(), bytearray())
    buf = bytearray()
    c1, c2 = hs.write_message(b"", buf)
    print(buf.hex(), flush=True)
    send, recv = c2, c1
print(send.encrypt_with_ad(b"", b"from python").hex(), flush=True)
print(recv.decrypt_with_ad(b"", read()).hex(), flush=True)
