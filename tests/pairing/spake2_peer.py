# One side of SPAKE2 by the python "spake2" package, over hex lines:
# prints its message, reads ours, prints the key (or "error <name>").
import sys
from spake2 import SPAKE2_A, SPAKE2_B

side, password, id_a, id_b = sys.argv[1:5]
cls = SPAKE2_A if side == "A" else SPAKE2_B
s = cls(password.encode(), idA=id_a.encode(), idB=id_b.encode())
print(s.start().hex(), flush=True)
peer = bytes.fromhex(sys.stdin.readline().strip())
try:
    print(s.finish(peer).hex(), flush=True)
except Exception as e:  # the test reads the refusal as a line
    print("error", type(e).__name__, flush=True)
