#!/usr/bin/env bash
# Short libFuzzer run of every fuzz target under AddressSanitizer + UndefinedBehaviorSanitizer.
# Builds only the fuzz targets in a separate clang build dir, runs each for a few seconds from
# its seed corpus, and fails on any crash, leak, timeout or sanitizer report.
#   FUZZ_SECONDS  seconds per target (default 4)
#   FUZZ_BUILD    build dir (default build-fuzz)
#   FUZZ_JOBS     build jobs (default: nproc)
set -uo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${FUZZ_SECONDS:-4}
BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${FUZZ_JOBS:-$(nproc)}

# Targets that cannot build with clang yet: "name-pattern|reason" (printed, not failed).
# Any other target that fails to build fails the run.
SKIP=(
)

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# fuzzer-no-link: coverage in every library, so the fuzzer can steer into the readers it drives.
# Full debug information: a crash a fuzzer finds is read in a debugger, variables and all.
mkdir -p "$BUILD"
SAN="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if ! cmake -S . -B "$BUILD" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVORNIX_FUZZ=ON -DVORNIX_TESTS=OFF -DVORNIX_BENCH=OFF -DVORNIX_SANITIZE= -DVORNIX_FULL_DEBUG_INFO=ON \
    -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >"$BUILD/fuzz-configure.log" 2>&1; then
  cat "$BUILD/fuzz-configure.log"
  echo "fuzz-smoke: configure failed"
  exit 1
fi

mapfile -t TARGETS < <(ninja -C "$BUILD" -t targets all | sed -nE 's/^(fuzz_[A-Za-z0-9_]+): phony$/\1/p' | sort -u)
if [ ${#TARGETS[@]} -eq 0 ]; then
  echo "fuzz-smoke: no fuzz targets found"
  exit 1
fi

skip_reason() {
  local e
  for e in "${SKIP[@]}"; do
    # shellcheck disable=SC2053  # the left side is a glob on purpose
    [[ "$1" == ${e%%|*} ]] && { echo "${e#*|}"; return 0; }
  done
  return 1
}

BUILD_LIST=()
for t in "${TARGETS[@]}"; do
  skip_reason "$t" >/dev/null || BUILD_LIST+=("$t")
done

# Say what the silence is: the first build compiles every library again with clang and the
# sanitizers (about 45 CPU-minutes, some 10 minutes on 4 cores); a rebuild after a small change
# takes a minute or two. The last build's time is kept beside it.
last=""
[ -f "$BUILD/fuzz-build.seconds" ] && last=" (the last one took $(cat "$BUILD/fuzz-build.seconds") s)"
echo "fuzz-smoke: building ${#BUILD_LIST[@]} fuzz targets with clang and sanitizers in $BUILD, $JOBS jobs$last;"
echo "fuzz-smoke: a first build takes about 10 minutes on 4 cores; log: $BUILD/fuzz-build.log"
build_start=$(date +%s)
# One ninja run for all (keeps the build parallel); -k 0 so one broken target does not hide the rest.
ninja -C "$BUILD" -j "$JOBS" -k 0 "${BUILD_LIST[@]}" >"$BUILD/fuzz-build.log" 2>&1
build_rc=$?
echo $(($(date +%s) - build_start)) >"$BUILD/fuzz-build.seconds"
echo "fuzz-smoke: build done in $(cat "$BUILD/fuzz-build.seconds") s; running each target for $SECONDS_PER_TARGET s"

ARTIFACTS="$BUILD/fuzz-artifacts"
rm -rf "$ARTIFACTS"
mkdir -p "$ARTIFACTS"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# Leaks of system libraries that live for the process (listed with their reason) are not ours.
export LSAN_OPTIONS="suppressions=$PWD/scripts/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

passed=0
failed=0
for t in "${TARGETS[@]}"; do
  if reason=$(skip_reason "$t"); then
    echo "SKIP  $t: $reason"
    continue
  fi
  # After a failed build, ask ninja for this target alone: a stale binary from before must not count.
  if [ "$build_rc" -ne 0 ] && ! ninja -C "$BUILD" -j "$JOBS" "$t" >"$ARTIFACTS/$t.build.log" 2>&1; then
    echo "FAIL  $t: does not build (log $ARTIFACTS/$t.build.log)"
    grep -E "error:|FAILED:" "$ARTIFACTS/$t.build.log" | head -n 3 | sed 's/^/      /'
    failed=$((failed + 1))
    continue
  fi
  bin=$(find "$BUILD" -maxdepth 2 -type f -perm -u+x -name "$t" | head -n 1)
  if [ -z "$bin" ]; then
    echo "FAIL  $t: binary not found"
    failed=$((failed + 1))
    continue
  fi

  corpus="$WORK/$t"
  mkdir -p "$corpus"
  seeds=$(find . -path "./$BUILD" -prune -o -path ./build -prune -o -type d -path "*/fuzz/seeds/$t" -print | head -n 1)
  log="$ARTIFACTS/$t.log"
  # New inputs go to the scratch dir; the checked-in seeds are only read.
  "$bin" -max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$ARTIFACTS/$t-" "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1
  rc=$?
  runs=$(sed -nE 's/^Done ([0-9]+) runs.*/\1/p' "$log" | tail -n 1)
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' "$log" | tail -n 1)
  nseeds=0
  [ -n "$seeds" ] && nseeds=$(find "$seeds" -type f | wc -l)
  if [ "$rc" -eq 0 ] && ! grep -qE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: " "$log"; then
    echo "PASS  $t: ${runs:-?} runs, cov ${cov:-?}, $nseeds seeds"
    passed=$((passed + 1))
  else
    echo "FAIL  $t: exit $rc (log $log)"
    grep -E "ERROR: |runtime error:|SUMMARY: |Test unit written" "$log" | head -n 5 | sed 's/^/      /'
    failed=$((failed + 1))
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
