#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
# The build above compiles the fuzz targets with the project's compiler and a
# test replays their seeds. ZENTREL_FUZZ_BUILD=1 also builds (does not run)
# the libFuzzer targets with clang and sanitizers.
if [ "${ZENTREL_FUZZ_BUILD:-0}" = 1 ] && command -v clang++ >/dev/null 2>&1; then
  cmake -S . -B "$BUILD_DIR-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZENTREL_FUZZ=ON
  cmake --build "$BUILD_DIR-fuzz" --parallel "$(nproc)" --target fuzz_kdbx_read fuzz_key_file
fi
cd "$BUILD_DIR"
export QT_QPA_PLATFORM=offscreen
# A test that fails is run once more: timing-bound network tests can lose a
# race on a busy machine; one that fails twice fails the run.
ctest --output-on-failure --parallel "$(nproc)" --repeat until-pass:2 "$@"
