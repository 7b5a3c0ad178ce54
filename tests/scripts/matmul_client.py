"""A part program the way a participant writes one: start the kernel, ask, check the answers.

Starts `$KOLU_BIN redevor` (the model comes from $KOLU_MODEL), reads the model's configuration and
every row of the output matrix, then asks for the product of that matrix with two vectors, once
as a JSON array and once as base64 rows, and checks each value against its own dot product summed
in double precision and rounded once to single precision.
"""
import base64
import json
import os
import struct
import subprocess
import sys


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def main():
    kernel = subprocess.Popen([os.environ["KOLU_BIN"], "redevor"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def ask(request):
        kernel.stdin.write((json.dumps(request) + "\n").encode())
        kernel.stdin.flush()
        answer = json.loads(kernel.stdout.readline())
        if not answer.get("ok"):
            sys.exit("kernel refused %r: %s" % (request, answer.get("error")))
        return answer

    config = ask({"op": "config"})["config"]
    dim, vocab = config["dim"], config["vocab_size"]
    # JSON numbers are the shortest text of each f32: read them back as f32.
    rows = [[f32(v) for v in ask({"op": "weight", "name": "output", "row": r})["y"]]
            for r in range(vocab)]

    def expected(x):
        return [f32(sum(w * v for w, v in zip(row, x))) for row in rows]

    x1 = [f32((i % 7 - 3) * 0.37) for i in range(dim)]
    x2 = [f32(1.0 / (i + 1)) for i in range(dim)]

    y = [f32(v) for v in ask({"op": "matmul", "name": "output", "x": x1})["y"]]
    if y != expected(x1):
        sys.exit("json matmul differs: %r vs %r" % (y, expected(x1)))

    packed = base64.b64encode(struct.pack("<%df" % (2 * dim), *(x1 + x2))).decode()
    answer = ask({"op": "matmul", "name": "output", "x_b64": packed})
    if (answer["rows"], answer["cols"]) != (2, vocab):
        sys.exit("b64 matmul shape: %r" % ((answer["rows"], answer["cols"]),))
    values = struct.unpack("<%df" % (2 * vocab), base64.b64decode(answer["y_b64"]))
    if list(values) != expected(x1) + expected(x2):
        sys.exit("b64 matmul differs")

    kernel.stdin.close()
    status = kernel.wait(timeout=30)
    if status != 0:
        sys.exit("kernel exited with %d" % status)
    print("matmul output: %d values match, 2 rows match" % len(y))


main()
