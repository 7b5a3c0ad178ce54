"""sample: {"logits": [...], "top_k": k, "temperature": t, "u": u} -> {"id": n}"""
from common import serve
from model import sample


def answer(request):
    temperature = request.get("temperature", 1.0)
    return {"id": sample(request["logits"], request["top_k"], temperature, request["u"])}


serve(answer)
