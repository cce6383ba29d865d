// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc.
//
// Debian's AFL++ GCC plugin refuses the packaged g++ 12 (a build-version
// mismatch), and clang 14 cannot compile this C++23 code base, so the fuzz
// build instruments with GCC's own sanitizer coverage and feeds AFL++'s
// runtime (afl-compiler-rt.o: fork server, shared-memory input, persistent
// loop) through this callback: the classic AFL edge hash of the previous
// and current block.

#include <cstdint>

extern "C" {

extern uint8_t* __afl_area_ptr;

namespace {
__thread uintptr_t previousLocation;
}

void qel_fuzz_reset_coverage() { previousLocation = 0; }

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t current = (pc ^ (pc >> 16)) & 0xFFFF;
  __afl_area_ptr[current ^ previousLocation]++;
  previousLocation = current >> 1;
}
}
