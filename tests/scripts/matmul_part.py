"""A part program the way a participant writes one: read the request, ask the kernel, answer.

The request is {"name": NAME, "x": [...]}. The part starts `$KOLU_BIN redevor` itself (the kernel
finds the weights through $KOLU_MODEL), sends x as base64 little-endian f32, reads the base64
answer back and prints {"y": [...]}; then it closes the kernel's input and waits for it, so that
nothing it started still holds its output when it exits.
"""
import base64
import json
import os
import struct
import subprocess
import sys


def main():
    request = json.loads(sys.stdin.readline())
    x = request["x"]
    kernel = subprocess.Popen([os.environ["KOLU_BIN"], "redevor"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    packed = base64.b64encode(struct.pack("<%df" % len(x), *x)).decode()
    ask = {"op": "matmul", "name": request["name"], "x_b64": packed}
    kernel.stdin.write((json.dumps(ask) + "\n").encode())
    kernel.stdin.flush()
    answer = json.loads(kernel.stdout.readline())
    kernel.stdin.close()
    kernel.wait(timeout=30)
    if not answer["ok"]:
        sys.exit("the kernel refused: " + answer["error"])
    y = struct.unpack("<%df" % answer["cols"], base64.b64decode(answer["y_b64"]))
    print(json.dumps({"y": list(y)}))


main()
