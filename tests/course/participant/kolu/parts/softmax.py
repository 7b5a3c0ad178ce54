"""softmax: {"x": [...]} -> {"y": [...]}"""
from common import serve
from model import softmax

serve(lambda request: {"y": softmax(request["x"])})
