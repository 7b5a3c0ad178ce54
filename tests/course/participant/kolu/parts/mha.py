"""mha: {"layer": L, "xs": [[dim]...]} -> {"ys": [[dim]...]}"""
from common import Kernel, serve
from model import mha

serve(lambda request: {"ys": mha(Kernel(), request["layer"], request["xs"])})
