# Sourced by scripts/test and scripts/stress: one place that says how a test
# build is configured, so the stress runs test exactly what CI builds.
#
#   tessaran_build_tests DIR BUILD_TYPE SANITIZE   # e.g. build/test Debug ON
#
# Warnings are errors and the tests are on; the jobs default to every core.
# The benchmarks are not built here: they are measured in Release builds
# (build/bench, and the bench scripts' own), and compiling them a second time
# with the sanitizers cost CI an eighth of its build. A Debug build keeps line
# tables only (-g1): that is what sanitizer reports and stack traces print,
# and full debug information made objects over a quarter larger and their
# compile about a seventh slower, on a build whose cost on two cores is the limit.
tessaran_build_tests() {
  local dir="$1" type="$2" sanitize="$3"
  cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DTESSARAN_WERROR=ON \
    -DTESSARAN_SANITIZE="$sanitize" \
    -DTESSARAN_BUILD_TESTS=ON \
    -DTESSARAN_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"${TESSARAN_JOBS:-$(nproc)}"
}
