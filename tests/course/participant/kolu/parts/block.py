"""block: {"layer": L, "xs": [[dim]...]} -> {"ys": [[dim]...]}"""
from common import Kernel, serve
from model import block

serve(lambda request: {"ys": block(Kernel(), request["layer"], request["xs"])})
