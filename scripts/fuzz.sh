#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/<name>_fuzz.cpp) in build-fuzz/ with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer, replays every saved
# fault in fuzz/regressions/<name>/, then fuzzes each target for SECONDS
# (default 60) from its seed corpus fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]
#
# New inputs go to build-fuzz/corpus/<name>/, so the checked-in corpus does
# not grow. Exits non-zero on any crash, failed property, leak, timeout or
# sanitizer report; the input is kept in build-fuzz/artifacts/<name>/ and the
# report in build-fuzz/logs/<name>.log. Keep a fault as a regression with
#   cp build-fuzz/artifacts/<name>/crash-... fuzz/regressions/<name>/<what-it-is>
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/common.sh
. scripts/lib/common.sh
tavrin_log_prefix=fuzz.sh

seconds="${1:-60}"
if [ $# -gt 0 ]; then shift; fi
case "$seconds" in
  '' | *[!0-9]*) tavrin_log "SECONDS must be a whole number, not '$seconds'"; exit 2 ;;
esac

# Debian 12's clang 14 cannot compile libstdc++ 12's <expected>; clang 16 can
# (fuzz/CMakeLists.txt says why). llvm-16 brings the symbolizer for reports.
tavrin_need_debs clang-16 libclang-rt-16-dev llvm-16 cmake make pkg-config libstdc++-12-dev \
  libcurl4-openssl-dev libssl-dev libjson-c-dev

if ! grep -q 'add_subdirectory(fuzz)' CMakeLists.txt; then
  tavrin_log "CMakeLists.txt does not include fuzz/ (if(TAVRIN_FUZZ) add_subdirectory(fuzz) endif())"
  exit 2
fi

# The longest input worth trying, per target: a few kilobytes for whole
# answers and files, less for single texts.
declare -A max_len=(
  [json_reader]=4096 [activation]=4098 [fetch]=8192 [diagnostic]=2048 [json_roundtrip]=2048
  [time]=96 [flags]=512 [proxy]=512 [toml_proxy]=2048
)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    name="$(basename "$f" _fuzz.cpp)"
    targets+=("$name")
  done
fi

echo "== fuzz build (build-fuzz/)"
build_log=build-fuzz/build.log
mkdir -p build-fuzz
started=$SECONDS
if ! { cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DTAVRIN_TESTS=OFF -DTAVRIN_FUZZ=ON &&
       cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets; } >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  tavrin_log "build failed (full log: $build_log)"
  exit 1
fi
echo "built in $((SECONDS - started))s"

export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export ASAN_OPTIONS=detect_leaks=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:symbolize=1
mkdir -p build-fuzz/logs

failed=()
for name in "${targets[@]}"; do
  bin="build-fuzz/fuzz/${name}_fuzz"
  if [ ! -x "$bin" ]; then
    tavrin_log "no target $name"
    failed+=("$name")
    continue
  fi
  len="${max_len[$name]:-4096}"
  scratch="build-fuzz/corpus/$name"
  artifacts="build-fuzz/artifacts/$name"
  log="build-fuzz/logs/$name.log"
  mkdir -p "$scratch" "$artifacts"
  ok=1

  # Saved faults first: each must now pass.
  regressions=()
  if [ -d "fuzz/regressions/$name" ]; then
    while IFS= read -r -d '' f; do regressions+=("$f"); done \
      < <(find "fuzz/regressions/$name" -type f ! -name '*.md' -print0 | sort -z)
  fi
  if [ ${#regressions[@]} -gt 0 ]; then
    if ! "$bin" -timeout=10 "${regressions[@]}" >"build-fuzz/logs/$name.regressions.log" 2>&1; then
      echo "== $name: a saved regression fails"
      grep -E "property failed|ERROR:|runtime error|SUMMARY|Running:|  [a-z]+ = " \
        "build-fuzz/logs/$name.regressions.log" | head -n 20 || true
      echo "   (full report: build-fuzz/logs/$name.regressions.log)"
      ok=0
    fi
  fi

  # The fuzzer writes new inputs into the first folder only.
  started=$SECONDS
  set +e
  timeout --signal=INT --kill-after=30 $((seconds + 300)) \
    "$bin" -max_total_time="$seconds" -max_len="$len" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$scratch" "fuzz/corpus/$name" >"$log" 2>&1
  rc=$?
  set -e
  runs="$(grep -oE '^Done [0-9]+ runs' "$log" | grep -oE '[0-9]+' || echo '?')"
  cov="$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+' || echo '?')"
  corpus="$(find "$scratch" -type f | wc -l)"
  if [ "$rc" -eq 0 ]; then
    echo "== $name: ok, $runs runs in $((SECONDS - started))s, coverage $cov, scratch corpus $corpus inputs"
  else
    echo "== $name: FAILED (exit $rc) after $((SECONDS - started))s"
    grep -E "property failed|  at |  [a-z -]+ = |ERROR:|runtime error|SUMMARY|Test unit written|^    #[0-9]+ .* in " \
      "$log" | head -n 40 || true
    echo "   (full report: $log)"
    ok=0
  fi
  [ "$ok" -eq 1 ] || failed+=("$name")
done

if [ ${#failed[@]} -gt 0 ]; then
  tavrin_log "FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} targets, no fault"
