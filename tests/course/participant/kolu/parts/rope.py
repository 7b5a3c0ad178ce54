"""rope: {"q": [dim], "k": [kv_dim], "pos": n} -> {"q": [...], "k": [...]}"""
from common import Kernel, serve
from model import rope


def answer(request):
    kern = Kernel()  # only for the head size and theta
    q, k = request["q"], request["k"]
    rope(q, k, request["pos"], kern.head_size, kern.rope_theta)
    return {"q": q, "k": k}


serve(answer)
