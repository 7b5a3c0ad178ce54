"""forward: {"tokens": [...]} -> {"logits": [vocab_size]}"""
from common import Kernel, serve
from model import forward

serve(lambda request: {"logits": forward(Kernel(), request["tokens"])})
