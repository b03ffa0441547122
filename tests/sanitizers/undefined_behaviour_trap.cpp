// A signed overflow the compiler cannot see coming: the sanitized build must
// stop here and say where, although its undefined-behaviour checks trap
// instead of calling UBSan's library.
#include <climits>
#include <cstdio>

int main(int argc, char**) {
  volatile int largest = INT_MAX;
  const int sum = largest + argc;
  std::printf("no trap: %d\n", sum);
  return 0;
}
