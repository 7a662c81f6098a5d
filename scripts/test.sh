#!/usr/bin/env bash
# Sets up, checks the include direction, then builds and runs every test:
# the plain build, the AddressSanitizer + UndefinedBehaviorSanitizer build,
# and the ThreadSanitizer build of the tests labelled "concurrency" (under 4
# processors the sanitizers run fewer tiers, see configure_args), and the
# libFuzzer targets (clang) for a short, fixed time each. Its last line is
# the whole run's result, "N passed, N failed" (", N skipped" when any),
# also when a phase failed; the exit status is then 1.
# Usage: test.sh [preset ...] (default: all four).
set -uo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
((${#presets[@]})) || presets=(default asan tsan fuzz)
jobs=$(nproc)
small=0
((jobs < 4)) && small=1
# CTest runs as many tests at once as there are processors ($cpus), and
# besides them up to $waits tests labelled slow, which only wait out a
# protocol interval (cmake/ZoxqmTargets.cmake gives each test its
# resource): the long waits then overlap the rest instead of holding a
# processor's slot for minutes. Under 4 processors it runs twice as many:
# most tests spend much of their time waiting on sockets, daemons and
# timers, and one test per processor left two processors idle for much of
# a phase (CONTRIBUTING.md, "CI cost").
cpus=$jobs
((small)) && cpus=$((2 * jobs))
waits=10
results="$(mktemp -d /tmp/zoxqm_results_XXXXXX)"
spec="$results/resources.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %d}], "waits": [{"id": "0", "slots": %d}]}]}\n' \
  "$cpus" "$waits" >"$spec"
trap 'python3 scripts/ctest_summary.py --status $? "$results"; rm -rf "$results"' EXIT
# The scripts that tests run find the system's python3 (which set-up
# installs) first: a version manager's shim earlier on PATH costs about 2 s
# per call on a loaded machine, and the benchmarks' short runs call it often.
if [ -x /usr/bin/python3 ]; then
  mkdir -p "$results/bin" && ln -s /usr/bin/python3 "$results/bin/python3"
  PATH="$results/bin:$PATH"
fi
# A step that fails without test results counts as one failure.
failed_step() {
  echo "=== $1 failed"
  echo "$1" >>"$results/steps.failed"
}
bash scripts/setup-deps.sh || { failed_step "set-up"; exit 1; }
# An include against the layer order fails in seconds, before any build.
echo "=== include layers"
python3 scripts/check_layers.py || { failed_step "include layers"; exit 1; }
# So does a source that differs from .clang-format.
echo "=== format"
start=$SECONDS
bash scripts/check_format.sh || { failed_step "format"; exit 1; }
echo "=== format took $((SECONDS - start)) s"

# Under 4 processors the default build still runs every test, the ASan
# build only the unit tier (whose concurrency and integration tests run in
# the default build and, when labelled concurrency, under ThreadSanitizer),
# and each fuzz target runs its seed corpus only (CONTRIBUTING.md, "What
# runs where"). The configure options are given either way, so that a
# build folder follows the machine it runs on.
configure_args() {
  case "$1:$small" in
    default:*) echo "-UZOXQM_TEST_SKIP_LABELS" ;;
    asan:1) echo "-DZOXQM_TEST_LABELS=unit" ;;
    asan:0) echo "-UZOXQM_TEST_LABELS" ;;
    fuzz:1) echo "-DZOXQM_FUZZ_SECONDS=0" ;;
    fuzz:0) echo "-UZOXQM_FUZZ_SECONDS" ;;
  esac
}
ctest_args() {
  case "$1:$small" in
    asan:1) echo "--label-regex ^unit\$" ;;
  esac
}
# A sanitizer build makes only what its tests run (the target zoxqm_tests:
# the test programs of its tiers and the programs, libraries and jars they
# use), not every daemon variant, example and tool besides; the default
# build makes everything, its tests include the install.
build_target() {
  case "$1" in
    asan | tsan) echo zoxqm_tests ;;
  esac
}
# Files a test of the phase names that the build of zoxqm_tests left out
# (a test whose targets were not registered with zoxqm_test_needs): built
# here, and named, so that they can be registered.
build_unbuilt() {
  local p=$1 files
  # shellcheck disable=SC2046
  files=$(python3 scripts/unbuilt_test_files.py "build/$p" --preset "$p" $(ctest_args "$p")) ||
    return 1
  [ -z "$files" ] && return 0
  echo "=== $p: built for the tests besides zoxqm_tests: ${files//$'\n'/ }"
  # shellcheck disable=SC2086
  cmake --build "build/$p" --target $files
}

# The next phase's build runs beside this phase's tests, at a lower
# priority: the tests spend most of their time waiting on sockets, daemons
# and protocol timers, and a build run alone after them left the processors
# idle for minutes (CONTRIBUTING.md, "CI cost"). A build's output is then
# shown when it ends. ZOXQM_CI_SEQUENTIAL=1 runs the phases one after the
# other (to time each phase alone).
overlap=1
[ "${ZOXQM_CI_SEQUENTIAL:-0}" = 1 ] && overlap=0

# build_phase <preset>: builds what the preset's tests need.
build_phase() {
  local p=$1 target
  target=$(build_target "$p")
  # shellcheck disable=SC2046 # the options are single words
  ZOXQM_BUILD_TARGET=$target bash scripts/build.sh "$p" $(configure_args "$p") &&
    { [ -z "$target" ] || build_unbuilt "$p"; }
}
# start_build <preset>: the build in the background, its output and its
# status in files of the results folder, its start and end in seconds.
start_build() {
  local p=$1
  echo "=== $p: build started beside the tests"
  (
    b=$SECONDS
    # What this subshell starts inherits its lower priority.
    renice -n 10 -p "$BASHPID" >/dev/null
    build_phase "$p" >"$results/$p.build.log" 2>&1
    echo $? >"$results/$p.build.rc"
    echo $((SECONDS - b)) >"$results/$p.build.s"
  ) &
  build_pid=$!
}
# finish_build <preset>: waits for the build that start_build began, shows
# its output and returns its status.
finish_build() {
  local p=$1 waited=$SECONDS rc
  wait "$build_pid"
  cat "$results/$p.build.log"
  echo "=== $p: build took $(cat "$results/$p.build.s") s beside the tests," \
    "waited for $((SECONDS - waited)) s after them"
  rc=$(cat "$results/$p.build.rc")
  return "$rc"
}

# Each phase says how long it took, for CI's figures (CONTRIBUTING.md).
status=0
n=${#presets[@]}
for ((i = 0; i < n; i++)); do
  p=${presets[i]}
  if ((overlap && i > 0)); then
    built=0
    finish_build "$p" && built=1
  else
    echo "=== $p: build"
    start=$SECONDS
    built=0
    build_phase "$p" && built=1
    ((built)) && echo "=== $p: build took $((SECONDS - start)) s"
  fi
  if ((overlap && i + 1 < n)); then
    start_build "${presets[i + 1]}"
  fi
  if ((!built)); then
    failed_step "$p: build"
    status=1
    continue
  fi
  echo "=== $p: test"
  start=$SECONDS
  # shellcheck disable=SC2046
  if ! ctest --preset "$p" -j "$((cpus + waits))" --resource-spec-file "$spec" \
    --output-junit "$results/$p.xml" $(ctest_args "$p"); then
    status=1
    [ -s "$results/$p.xml" ] || failed_step "$p: test (no results)"
  fi
  echo "=== $p: test took $((SECONDS - start)) s"
done
exit $status
