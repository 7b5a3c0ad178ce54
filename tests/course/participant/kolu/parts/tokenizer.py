"""tokenize: {"text": "..."} -> {"ids": [...], "pieces": [...]}

(Not named tokenize.py: that would hide the standard library module of the same name.)
"""
from common import Kernel, serve
from model import tokenize


def answer(request):
    ids, pieces = tokenize(Kernel(), request["text"])
    return {"ids": ids, "pieces": pieces}


serve(answer)
