"""attention_head: {"q": [...], "ks": [[...]], "vs": [[...]]} -> {"y": [...]}"""
from common import serve
from model import attention_head

serve(lambda request: {"y": attention_head(request["q"], request["ks"], request["vs"])})
