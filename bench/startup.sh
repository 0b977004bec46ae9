#!/usr/bin/env bash
# Start-up cost of qor-bridge against an empty C++ program that prints one line,
# measured side by side as whole processes with hyperfine. Each command runs
# under the same `sh -c 'exec ... < request'` wrapper (hyperfine 1.15 cannot
# feed standard input); the cost of the wrapper alone is measured too and taken
# off both sides before the ratio is printed.
#
# usage: bench/startup.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/qor-bridge
[ -x "$bin" ] || { echo "build $bin first (scripts/build)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/empty.cc" <<'CC'
#include <cstdio>
int main() { std::puts("{}"); return 0; }
CC
g++ -O2 -std=c++20 -static-libstdc++ -static-libgcc "$work/empty.cc" -o "$work/empty"

printf '{"kind":"hello"}' >"$work/hello.json"
ev='{"options":[{"id":"a","price":100},{"id":"b","price":100},{"id":"c","price":200}],"requested_rank":1,"evidence_complete":true}'
printf '{"kind":"supervise","supervision":"experimental","constraint":"rank","scope":"s","proposed":{"option":"b"},"evidence":%s}' "$ev" >"$work/supervise.json"

hyperfine -N --warmup 50 --min-runs 1000 --export-json "$work/out.json" \
  -n wrapper "sh -c ': < $work/hello.json'" \
  -n empty "sh -c 'exec $work/empty < $work/hello.json'" \
  -n hello "sh -c 'exec $bin < $work/hello.json'" \
  -n supervise "sh -c 'exec $bin < $work/supervise.json'" 2>/dev/null >/dev/null

python3 - "$work/out.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
m = {k: v["median"] * 1e3 for k, v in r.items()}
base = m["empty"] - m["wrapper"]
for k in ("wrapper", "empty", "hello", "supervise"):
    print(f"{k:10s} median {m[k]:.3f} ms")
for k, target in (("hello", 1.5), ("supervise", 1.6)):
    ratio = (m[k] - m["wrapper"]) / base
    verdict = "ok" if ratio <= target else "OVER TARGET"
    print(f"{k}/empty ratio (wrapper removed): {ratio:.2f} (target <= {target}) {verdict}")
    print(f"{k}/empty ratio (raw, wrapper included): {m[k] / m['empty']:.2f}")
PY
