#!/usr/bin/env bash
# Installs what is needed, builds Quillmoor three ways and runs the whole test suite:
#   build/        the normal build, all tests (unit, network, QML, whole-network)
#   build-asan/   AddressSanitizer + UndefinedBehaviorSanitizer, unit, network and QML tests
#   build-fuzz/   clang libFuzzer targets of the protocol parsers, each run for a bounded time
# The normal build's tests mostly wait (the whole-network cases wait out the
# design's time-outs), so the sanitizer build and the fuzz stage (its build
# and its runs) go on beside them, in the background and at a lower
# priority. The sanitizer build's tests, which measure times as well, follow
# once all of that has ended. A background stage's output is printed when it
# is collected. Every stage runs (once the normal build exists); the script
# fails if any of them failed.
# Network tests create their own network namespaces and therefore need root:
# run as a normal user, the script starts itself again through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || exec sudo --preserve-env=CI "$PWD/scripts/test.sh" "$@"

bash scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
logs=$(mktemp -d)
declare -A background=()
failed=()
times=()

# Background stages still running when the script ends end with it.
end_background() {
  local pid
  for pid in "${background[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap end_background EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# stage NAME COMMAND...: runs COMMAND in the foreground.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "=== $name"
  "$@" || status=$?
  stage_ended "$name" "$status" $((SECONDS - start))
}

# stage_in_background NAME COMMAND...: starts COMMAND in the background, in a
# process group of its own, its output in a log; stage_wait NAME collects it.
stage_in_background() {
  local name=$1
  shift
  echo "=== $name: started in the background"
  set -m
  (
    start=$SECONDS status=0
    renice -n 10 -p "$BASHPID" >/dev/null
    "$@" || status=$?
    echo $((SECONDS - start)) >"$logs/$name.seconds"
    exit "$status"
  ) >"$logs/$name.log" 2>&1 &
  background[$name]=$!
  set +m
}

stage_wait() {
  local name=$1 status=0
  wait "${background[$name]}" || status=$?
  unset "background[$name]"
  echo "=== $name: its output"
  cat "$logs/$name.log"
  stage_ended "$name" "$status" "$(cat "$logs/$name.seconds" 2>/dev/null || echo '?')"
}

stage_ended() {
  local name=$1 status=$2 seconds=$3
  times+=("$name $seconds s")
  if [ "$status" -eq 0 ]; then
    echo "=== $name: passed ($seconds s)"
  else
    echo "=== $name: FAILED, exit status $status ($seconds s)"
    failed+=("$name")
  fi
}

passed() { [[ " ${failed[*]} " != *" $1 "* ]]; }

# configure_and_build DIR [CMAKE_OPTIONS...]: without the build's progress
# lines (its warnings and errors stay).
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs" -- --quiet
}

fuzz() {
  CC=clang CXX=clang++ configure_and_build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_FUZZ=ON &&
    ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz
}

stage build configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if passed build; then
  stage_in_background build-asan configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLMOOR_SANITIZE=ON
  stage_in_background fuzz fuzz
  stage tests ctest --test-dir build --output-on-failure -j "$jobs"
  stage_wait build-asan
  stage_wait fuzz
  if passed build-asan; then
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      stage tests-asan ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE 'e2e|bench'
  fi
fi

echo "=== stage times: $(printf '%s, ' "${times[@]}" | sed 's/, $//')"
if [ ${#failed[@]} -ne 0 ]; then
  echo "=== FAILED: ${failed[*]}"
  exit 1
fi
echo "=== all stages passed"
