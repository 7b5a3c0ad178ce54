#!/usr/bin/env bash
# fuzz/run.sh BUILD [SECONDS]: runs every libFuzzer harness of a -DKOLU_FUZZ=ON build for SECONDS
# (default 30) each, from seed corpora made here and now from a freshly generated example course.
# Fails on the first harness that finds a crash, a leak or undefined behaviour; what it found is
# kept under BUILD/fuzz-work/artifacts/.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-30}
work=$build/fuzz-work
rm -rf "$work"
mkdir -p "$work/artifacts"
course=$work/course
"$build/tests/make_course" "$course" >/dev/null

seeds=$work/seeds
mkdir -p "$seeds"/{json_parse,kernel_line,weights_load,tokenizer_load}
# JSON: every golden file, the tokenizer table and the example participant's manifest.
cp "$course"/tests/golden/*.json "$seeds/json_parse/"
cp "$course/model/tokenizer.json" "$seeds/json_parse/"
cp "$(dirname "$0")/../tests/course/participant/kolu/parts.json" "$seeds/json_parse/"
cp "$course/model/tokenizer.json" "$seeds/tokenizer_load/"
"$build/fuzz/fuzz_seed_models" "$seeds/weights_load"
# Kernel lines: one request of every op, shaped by the course model's own configuration (asked of
# the tool's kernel), and every prompt of the golden files as a tokenize request.
python3 - "$build/src/transformer-kolu" "$course" "$seeds/kernel_line" <<'PY'
import base64, glob, json, os, struct, subprocess, sys
tool, course, out = sys.argv[1:4]
answer = subprocess.run([tool, "redevor", os.path.join(course, "model.q4")], input='{"op":"config"}\n',
                        capture_output=True, text=True, check=True).stdout
c = json.loads(answer)["config"]
dim = c["dim"]
lines = [
    {"op": "ping"}, {"op": "config"},
    {"op": "matmul", "name": "layers.0.wq", "x": [0.5] * dim},
    {"op": "matmul", "name": "output", "x": [[0.25] * dim, [-1.0] * dim], "encoding": "b64"},
    {"op": "matmul", "name": "layers.0.w2", "x_b64": base64.b64encode(struct.pack("<%df" % c["hidden_dim"], *([0.125] * c["hidden_dim"]))).decode()},
    {"op": "embed", "token": 1}, {"op": "embed", "tokens": [1, 2, 3], "encoding": "json"},
    {"op": "weight", "name": "rms_final"}, {"op": "weight", "name": "tok_embeddings", "row": 2},
]
for path in sorted(glob.glob(os.path.join(course, "tests", "golden", "*.json"))):
    doc = json.load(open(path, encoding="utf-8"))
    for case in doc.get("cases", []):
        for key in ("text", "prompt"):
            v = case.get("input", {}).get(key)
            if isinstance(v, str):
                lines.append({"op": "tokenize", "text": v})
for i, line in enumerate(lines):
    with open(os.path.join(out, "seed%03d" % i), "w", encoding="utf-8") as f:
        f.write(json.dumps(line, separators=(",", ":")))
PY

status=0
run() {
    local name=$1 max_len=$2
    shift 2
    mkdir -p "$work/corpus/$name"
    echo "fuzz: $name for ${seconds} s"
    if ! "$@" "$build/fuzz/fuzz_$name" "$work/corpus/$name" "$seeds/$name" \
        -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=3072 \
        -artifact_prefix="$work/artifacts/$name-" -print_final_stats=1 \
        >"$work/$name.log" 2>&1; then
        echo "fuzz: $name FAILED; its log:"
        tail -n 60 "$work/$name.log"
        status=1
    else
        grep -E "^stat::number_of_executed_units" "$work/$name.log" || true
    fi
}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run json_parse 65536
run kernel_line 16384 env KOLU_MODEL="$course/model.q4" KOLU_TOKENIZER="$course/model/tokenizer.json"
run weights_load 65536
run tokenizer_load 524288
exit $status
