"""story PROMPT [MAX_NEW] [K]: print the prompt, then its continuation as it is generated.

K = 1 is greedy; a larger K samples from the K best ids. Each token's text is printed (and
flushed) the moment it is complete, so the story grows on screen token by token.
"""
import codecs
import json
import os
import random
import sys

from common import Kernel
from model import generate, tokenize


def load_pieces():
    """The text piece of every token id, from the tokenizer file."""
    path = os.environ.get("KOLU_TOKENIZER") or "../model/tokenizer.json"
    with open(path, encoding="utf-8") as f:
        return json.load(f)["pieces"]


def piece_bytes(pieces, prev, token):
    """The bytes that token adds to the text after the token prev."""
    piece = pieces[token]
    if prev == 1 and piece.startswith(" "):
        piece = piece[1:]  # the tokenizer puts a space in front of the first word
    if len(piece) == 6 and piece.startswith("<0x") and piece.endswith(">"):
        try:
            return bytes([int(piece[3:5], 16)])  # a raw byte, e.g. <0x0A> is a newline
        except ValueError:
            pass
    return piece.encode("utf-8")


def main():
    prompt = sys.argv[1] if len(sys.argv) > 1 else ""
    max_new = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    top_k = int(sys.argv[3]) if len(sys.argv) > 3 else 1

    kern = Kernel()
    pieces = load_pieces()
    ids, _ = tokenize(kern, prompt)
    if len(ids) > kern.seq_len:
        sys.exit("the prompt is %d tokens; the model's context is %d" % (len(ids), kern.seq_len))

    out = sys.stdout.buffer
    out.write(os.fsencode(prompt))
    out.flush()

    # A character can be split over several byte tokens: the decoder holds the bytes of an
    # unfinished one until the rest arrives.
    decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
    prev = ids[-1]

    def on_token(token):
        nonlocal prev
        text = decoder.decode(piece_bytes(pieces, prev, token))
        prev = token
        # flush every token: the story must appear while it is generated, not all at the end
        out.write(text.encode("utf-8"))
        out.flush()

    generate(kern, ids, max_new, top_k, random.random, on_token)
    out.write((decoder.decode(b"", final=True) + "\n").encode("utf-8"))
    out.flush()


main()
