"""The transformer, one function per step, in the order the course builds it.

Plain Python floats throughout. Every matrix product goes to the kernel (`kern.matmul`), which
holds the weights; everything else is computed here.
"""
import heapq
import math

# kolu:fn constants
EPS = 1e-5          # keeps rmsnorm away from a division by zero
BOS, EOS = 1, 2     # begin / end of sequence: generation stops when it picks either
# kolu:end constants


# kolu:fn tokenize
# [00.1] the kernel knows the tokenizer: text -> ids (BOS first) and their pieces
def tokenize(kern, text):
    got = kern.ask({"op": "tokenize", "text": text})
    return got["ids"], got["pieces"]
# kolu:end tokenize


# kolu:fn embed
def embed(kern, tokens):
    """One row of the embedding table per token."""
    return kern.embed(tokens)
# kolu:end embed


# kolu:fn rmsnorm
# [02.1] scale x so that its root mean square is 1 ...
def rmsnorm(x, g):
    ss = sum(v * v for v in x)
    inv = 1.0 / math.sqrt(ss / len(x) + EPS)
    # [02.2] ... then give each dimension its learned gain
    return [gi * (inv * xi) for xi, gi in zip(x, g)]
# kolu:end rmsnorm


# kolu:fn rope
# [03.1] rotate each (even, odd) pair of a head by an angle that grows with the position
def rope(q, k, pos, head_size, theta):
    """Rotates q and k in place; k may be shorter than q (fewer kv heads)."""
    for i in range(0, len(q), 2):
        # [03.2] pair i of a head turns at theta^(-i/head_size) radians per position
        freq = 1.0 / theta ** ((i % head_size) / head_size)
        c, s = math.cos(pos * freq), math.sin(pos * freq)
        q[i], q[i + 1] = q[i] * c - q[i + 1] * s, q[i + 1] * c + q[i] * s
        if i < len(k):
            k[i], k[i + 1] = k[i] * c - k[i + 1] * s, k[i + 1] * c + k[i] * s
# kolu:end rope


# kolu:fn softmax
# [01.1] subtract the max first so exp never overflows
def softmax(x):
    m = max(x)
    e = [math.exp(v - m) for v in x]
    total = sum(e)
    # [01.2] normalise: the weights sum to 1
    return [v / total for v in e]
# kolu:end softmax


# kolu:fn attention_head
# [04.1] one query against every key row: scaled dot products ...
def attention_head(q, ks, vs):
    scale = math.sqrt(len(q))
    scores = [sum(a * b for a, b in zip(q, k)) / scale for k in ks]
    # [04.2] ... turned into weights that sum to 1 ...
    weights = softmax(scores) if scores else []
    # [04.3] ... mix the value rows with those weights
    out = [0.0] * len(q)
    for w, v in zip(weights, vs):
        out = [o + w * vd for o, vd in zip(out, v)]
    return out
# kolu:end attention_head


# kolu:fn mha
def mha(kern, layer, xs, cache=None):
    """Causal multi-head attention over the rows xs.

    cache holds the (keys, values) of earlier positions; the rows of xs continue after them.
    Without a cache, xs starts at position 0.
    """
    keys, values = cache if cache is not None else ([], [])
    name = "layers.%d." % layer
    hs = kern.head_size
    # [05.1] project every position at once: one kernel request per matrix
    qs = kern.matmul(name + "wq", xs)
    ks = kern.matmul(name + "wk", xs)
    vs = kern.matmul(name + "wv", xs)
    concats = []
    for q, k, v in zip(qs, ks, vs):
        pos = len(keys)
        # [05.2] position goes in by rotation, before the keys are stored
        rope(q, k, pos, hs, kern.rope_theta)
        keys.append(k)
        values.append(v)
        concat = []
        for h in range(kern.n_heads):
            # [05.3] several query heads can share one key/value head
            off = (h // (kern.n_heads // kern.n_kv_heads)) * hs
            # [05.4] causal: position pos sees the keys 0..pos only
            concat += attention_head(q[h * hs:(h + 1) * hs],
                                     [kt[off:off + hs] for kt in keys],
                                     [vt[off:off + hs] for vt in values])
        concats.append(concat)
    # [05.5] the heads, side by side, go through the output projection
    return kern.matmul(name + "wo", concats)
# kolu:end mha


# kolu:fn silu
def silu(a):
    # exp(-a) overflows a Python float for very negative a; silu is 0 there anyway
    return a / (1.0 + math.exp(-a)) if a > -700.0 else 0.0
# kolu:end silu


# kolu:fn ffn
def ffn(kern, layer, xs):
    """The gated feed-forward net, applied to every row of xs."""
    name = "layers.%d." % layer
    # [06.1] two projections up to hidden_dim ...
    a_rows = kern.matmul(name + "w1", xs)
    b_rows = kern.matmul(name + "w3", xs)
    # [06.2] ... one gates the other through silu ...
    gated = [[silu(a) * b for a, b in zip(ar, br)] for ar, br in zip(a_rows, b_rows)]
    # [06.3] ... and back down to dim
    return kern.matmul(name + "w2", gated)
# kolu:end ffn


# kolu:fn block
def block(kern, layer, xs, cache=None):
    """One transformer layer over the rows xs (see mha for the cache)."""
    prefix = "layers.%d." % layer
    # [07.1] pre-norm: attention sees the normalised rows ...
    normed = [rmsnorm(x, kern.norm(prefix + "rms_att")) for x in xs]
    att = mha(kern, layer, normed, cache)
    # [07.2] ... and its output is added back (the residual)
    hs = [[a + b for a, b in zip(x, y)] for x, y in zip(xs, att)]
    # [07.3] the same again for the feed-forward net
    normed = [rmsnorm(h, kern.norm(prefix + "rms_ffn")) for h in hs]
    return [[a + b for a, b in zip(h, f)] for h, f in zip(hs, ffn(kern, layer, normed))]
# kolu:end block


# kolu:fn forward
def forward(kern, tokens, caches=None):
    """The logits of the last token.

    caches (one (keys, values) pair per layer) lets generate feed one new token at a time.
    """
    if caches is None:
        caches = [([], []) for _ in range(kern.n_layers)]
    # [08.1] tokens -> rows -> through every layer in turn
    xs = embed(kern, tokens)
    for layer in range(kern.n_layers):
        xs = block(kern, layer, xs, caches[layer])
    # [08.2] only the last position predicts the next token
    x = rmsnorm(xs[-1], kern.norm("rms_final"))
    # [08.3] one score per vocabulary id
    return kern.matmul("output", [x])[0]
# kolu:end forward


# kolu:fn sample
def sample(logits, top_k, temperature, u):
    """Pick an id with the uniform draw u in [0, 1)."""
    scaled = [v / temperature for v in logits]
    # [09.1] keep the top_k best ids (on ties the smaller id first)
    kept = heapq.nlargest(top_k, range(len(scaled)), key=scaled.__getitem__)
    # [09.2] softmax over the kept ones only
    probs = softmax([scaled[i] for i in kept])
    # [09.3] walk the running sum until it passes u
    total = 0.0
    for i, p in zip(kept, probs):
        total += p
        if total > u:
            return i
    return kept[-1]
# kolu:end sample


# kolu:fn generate
def generate(kern, prompt, max_new, top_k=1, draw=lambda: 0.0, on_token=None):
    """Continue the prompt by up to max_new ids (the prompt is not returned)."""
    out = []
    if max_new == 0:
        return out
    # [10.1] one cache per layer: every position is run through the model once
    caches = [([], []) for _ in range(kern.n_layers)]
    logits = forward(kern, prompt, caches)
    while True:
        token = sample(logits, top_k, 1.0, draw())
        # [10.2] BOS or EOS ends the story; it is not part of it
        if token in (BOS, EOS):
            break
        out.append(token)
        if on_token:
            on_token(token)
        # [10.3] stop at max_new, or when the next position would not fit the context
        if len(out) == max_new or len(prompt) + len(out) > kern.seq_len:
            break
        logits = forward(kern, [token], caches)
    return out
# kolu:end generate
