#!/usr/bin/env bash
# Sets up, checks the include direction, then builds and runs every test:
# the plain build, the AddressSanitizer + UndefinedBehaviorSanitizer build,
# and the ThreadSanitizer build of the tests labelled "concurrency" (under 4
# processors each test in fewer of them, see configure_args), and the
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

# Under 4 processors each test runs in one build at least rather than in
# every build that can: the unit tier runs under ASan only, the default
# build runs the rest, ThreadSanitizer the concurrency tier as anywhere;
# each fuzz target runs its seed corpus only (CONTRIBUTING.md, "What runs
# where"). The configure options are given either way, so that a build
# folder follows the machine it runs on.
configure_args() {
  case "$1:$small" in
    default:1) echo "-DZOXQM_TEST_SKIP_LABELS=unit" ;;
    default:0) echo "-UZOXQM_TEST_SKIP_LABELS" ;;
    asan:1) echo "-DZOXQM_TEST_LABELS=unit" ;;
    asan:0) echo "-UZOXQM_TEST_LABELS" ;;
    fuzz:1) echo "-DZOXQM_FUZZ_SECONDS=0" ;;
    fuzz:0) echo "-UZOXQM_FUZZ_SECONDS" ;;
  esac
}
ctest_args() {
  case "$1:$small" in
    default:1) echo "--label-exclude ^unit\$" ;;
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

# Each phase says how long it took, for CI's figures (CONTRIBUTING.md).
status=0
for p in "${presets[@]}"; do
  echo "=== $p: build"
  start=$SECONDS
  target=$(build_target "$p")
  # shellcheck disable=SC2046 # the options are single words
  if ! ZOXQM_BUILD_TARGET=$target bash scripts/build.sh "$p" $(configure_args "$p") ||
    { [ -n "$target" ] && ! build_unbuilt "$p"; }; then
    failed_step "$p: build"
    status=1
    continue
  fi
  echo "=== $p: build took $((SECONDS - start)) s"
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
