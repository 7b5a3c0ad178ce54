"""rmsnorm: {"x": [...], "g": [...]} -> {"y": [...]}"""
from common import serve
from model import rmsnorm

serve(lambda request: {"y": rmsnorm(request["x"], request["g"])})
