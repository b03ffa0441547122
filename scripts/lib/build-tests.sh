# Sourced by scripts/test and scripts/stress: one place that says how a test
# build is configured, so the stress runs test exactly what CI builds.
#
#   tessaran_build_tests DIR BUILD_TYPE SANITIZE   # e.g. build/test Debug ON
#
# Warnings are errors and the tests are on; the jobs default to every core.
tessaran_build_tests() {
  local dir="$1" type="$2" sanitize="$3"
  cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="$type" \
    -DTESSARAN_WERROR=ON \
    -DTESSARAN_SANITIZE="$sanitize" \
    -DTESSARAN_BUILD_TESTS=ON >/dev/null
  cmake --build "$dir" -j"${TESSARAN_JOBS:-$(nproc)}"
}
