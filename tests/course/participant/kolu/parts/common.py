"""What every part program shares: the kernel client and the request/answer loop.

The kernel (`$KOLU_BIN redevor`) holds the weights. We talk to it in JSON lines: one request
written, one answer read. Vectors travel as base64 f32 rows, which is much faster than JSON
numbers for the big ones (32000 logits).
"""
import array
import atexit
import base64
import json
import os
import subprocess
import sys


def pack_rows(rows):
    """Rows of floats -> base64 of their little-endian f32 values, row after row."""
    flat = array.array("f", [v for row in rows for v in row])
    if sys.byteorder != "little":
        flat.byteswap()
    return base64.b64encode(flat.tobytes()).decode("ascii")


def unpack_rows(text, n_rows, n_cols):
    """The inverse of pack_rows: a list of n_rows lists of n_cols Python floats."""
    flat = array.array("f", base64.b64decode(text))
    if sys.byteorder != "little":
        flat.byteswap()
    return [flat[r * n_cols:(r + 1) * n_cols].tolist() for r in range(n_rows)]


class Kernel:
    """A running kernel process plus the model shape it reports."""

    def __init__(self):
        # Its stderr is ours, so a load error shows up in the test report.
        self.proc = subprocess.Popen([os.environ["KOLU_BIN"], "redevor"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        atexit.register(self.close)
        self.norms = {}
        config = self.ask({"op": "config"})["config"]
        self.dim = config["dim"]
        self.hidden_dim = config["hidden_dim"]
        self.n_layers = config["n_layers"]
        self.n_heads = config["n_heads"]
        self.n_kv_heads = config["n_kv_heads"]
        self.vocab_size = config["vocab_size"]
        self.seq_len = config["seq_len"]
        self.rope_theta = config["rope_theta"]
        self.head_size = self.dim // self.n_heads
        self.kv_dim = self.head_size * self.n_kv_heads

    def ask(self, request):
        self.proc.stdin.write((json.dumps(request) + "\n").encode("utf-8"))
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the kernel exited (see its message above)")
        answer = json.loads(line)
        if not answer["ok"]:
            raise RuntimeError("kernel: %s (asked %s)" % (answer["error"], request.get("op")))
        return answer

    def close(self):
        # The kernel ends when its stdin closes; wait so it never outlives us.
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait()

    def matmul(self, name, xs):
        """W @ x for every row x of xs, in one request."""
        got = self.ask({"op": "matmul", "name": name, "x_b64": pack_rows(xs)})
        return unpack_rows(got["y_b64"], got["rows"], got["cols"])

    def embed(self, tokens):
        got = self.ask({"op": "embed", "tokens": tokens, "encoding": "b64"})
        return unpack_rows(got["y_b64"], got["rows"], got["cols"])

    def norm(self, name):
        """A norm's gain vector (rms_final, layers.L.rms_att, ...), read once."""
        if name not in self.norms:
            got = self.ask({"op": "weight", "name": name, "encoding": "b64"})
            self.norms[name] = unpack_rows(got["y_b64"], 1, got["cols"])[0]
        return self.norms[name]


# kolu:fn request
# [00.2] a part reads one JSON request on stdin ...
def serve(answer):
    """Run one part: read the request line, answer it, print one JSON object."""
    request = json.loads(sys.stdin.readline())
    # [00.3] ... computes the answer object ...
    reply = answer(request)
    # [00.4] ... and prints it on stdout as one JSON object, then exits 0.
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
# kolu:end request
