"""ffn: {"layer": L, "x": [dim]} -> {"y": [dim]}"""
from common import Kernel, serve
from model import ffn

serve(lambda request: {"y": ffn(Kernel(), request["layer"], [request["x"]])[0]})
