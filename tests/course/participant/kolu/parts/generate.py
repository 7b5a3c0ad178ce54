"""generate: {"tokens": [...], "max_new": n} -> {"tokens": [the new ids only]}"""
from common import Kernel, serve
from model import generate

serve(lambda request: {"tokens": generate(Kernel(), request["tokens"], request["max_new"])})
