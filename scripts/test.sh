#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}  # the same folder as scripts/run.sh
build_start=$SECONDS
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
# The build above compiles the fuzz targets with the project's compiler and a
# test replays their seeds. ZENTREL_FUZZ_BUILD=1 also builds (does not run)
# the libFuzzer targets with clang and sanitizers (install-deps.sh then
# installs clang and its libFuzzer runtime). To fuzz, from the build's bin/:
#   mkdir -p corpus && cp ../../tests/fuzz/seeds/* corpus/
#   ./fuzz_kdbx_read -max_total_time=600 corpus      the reader below the key
#       derivation (a fixed key): inner header, ciphers, blocks, gzip, XML, model
#   ./fuzz_kdbx_header -max_total_time=600 corpus    the whole read, real key
#       derivation: the header, its hash and MAC, the key-derivation parameters
#   ./fuzz_key_file -max_total_time=600 corpus       the key-file parser
# libFuzzer prints its speed (exec/s) as it goes; a crash leaves its input as
# crash-<hash>, which the same program replays when given it.
# They build with the optimisation and debug information fuzzers are usually
# built with (-O1, line tables: symbolized stack traces of a crash), in a
# seventh less time than -O2 with full debug information.
fuzz_seconds=
if [ "${ZENTREL_FUZZ_BUILD:-0}" = 1 ]; then
  fuzz_start=$SECONDS
  fuzz_flags="-O1 -gline-tables-only -DNDEBUG"
  cmake -S . -B "$BUILD_DIR-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZENTREL_FUZZ=ON \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$fuzz_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$fuzz_flags"
  cmake --build "$BUILD_DIR-fuzz" --parallel "$(nproc)" --target fuzz_kdbx_read fuzz_kdbx_header fuzz_key_file
  fuzz_seconds=$((SECONDS - fuzz_start))
fi
build_seconds=$((SECONDS - build_start))
cd "$BUILD_DIR"
export QT_QPA_PLATFORM=offscreen
# A test that fails is run once more: timing-bound network tests can lose a
# race on a busy machine; one that fails twice fails the run. Most tests wait
# for a window, a server or a timer more than they compute: two run per core
# (on two cores the run takes about 60 % of the time one per core takes).
# The benchmarks run too, each once at its smallest size (label "bench").
log=Testing/Temporary/LastTest.log
rm -f "$log"
status=0
tests_start=$SECONDS
ctest --output-on-failure --parallel "$(($(nproc) * 2))" --repeat until-pass:2 "$@" || status=$?
# A test that failed and then passed leaves no trace in ctest's summary: the
# log of every run names them (outcome lines outside the tests' own output).
if [ -f "$log" ]; then
  retried=$(awk '
    /^Output:$/ { output = 1; next }
    /<end of output>$/ { output = 0; next }
    output { next }
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; next }
    /^Test Failed\.$/ { failed[name] = 1; next }
    /^Test Passed\.$/ { if (name in failed && !(name in shown)) { shown[name] = 1; print name } }
  ' "$log")
  if [ -n "$retried" ]; then
    echo
    echo "Tests that passed only on their second try:"
    sed 's/^/  /' <<<"$retried"
  fi
fi
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
echo
echo "Build: $(minutes "$build_seconds") wall${fuzz_seconds:+ (the libFuzzer targets: $(minutes "$fuzz_seconds"))}; tests: $(minutes $((SECONDS - tests_start))) wall."
exit "$status"
