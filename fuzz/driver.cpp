// The entry point of every fuzz target. Each target defines
// LLVMFuzzerTestOneInput; this main feeds it.
//
// Given paths (files or directories, not recursive), it runs every input
// once and checks for leaks after each, so that the input that leaked is
// named: that is how scripts/test replays the seed corpora and how
// scripts/fuzz reproduces and checks a grown corpus. Built for AFL++
// (QEL_FUZZ_AFL) and started without paths, it runs the persistent loop
// that afl-fuzz drives through shared memory.

#include <sanitizer/common_interface_defs.h>

#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Present only in sanitizer builds; a plain build runs without leak checks.
extern "C" int LsanDoRecoverableLeakCheck() __attribute__((weak));

namespace {

// The input being run, named when a sanitizer or an abort ends the process
// so that a corpus replay says which input failed.
const char* gCurrentInput = nullptr;

void WriteCurrent(const char* prefix) {
  if (gCurrentInput == nullptr) return;
  // Only async-signal-safe calls from here on.
  (void)!write(2, prefix, std::strlen(prefix));
  (void)!write(2, gCurrentInput, std::strlen(gCurrentInput));
  (void)!write(2, "\n", 1);
}

void OnSanitizerDeath() { WriteCurrent("failure while running "); }

void OnAbort(int sig) {
  WriteCurrent("failure while running ");
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

bool ReadFile(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Runs one input; false when it leaked.
bool RunOne(const std::filesystem::path& path) {
  std::vector<uint8_t> data;
  if (!ReadFile(path, data)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  // A copy of exactly the input's size, so that reading one byte past the
  // end is an ASan report and not a silent read of vector slack.
  auto* buf = new uint8_t[std::max<size_t>(data.size(), 1)];
  std::copy(data.begin(), data.end(), buf);
  std::string name = path.string();
  gCurrentInput = name.c_str();
  LLVMFuzzerTestOneInput(data.empty() ? nullptr : buf, data.size());
  gCurrentInput = nullptr;
  delete[] buf;
  if (LsanDoRecoverableLeakCheck && LsanDoRecoverableLeakCheck() != 0) {
    std::fprintf(stderr, "leak while running %s\n", path.c_str());
    return false;
  }
  return true;
}

int RunPaths(int argc, char** argv) {
  __sanitizer_set_death_callback(OnSanitizerDeath);
  std::signal(SIGABRT, OnAbort);
  std::signal(SIGSEGV, OnAbort);
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(p)) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no inputs given\n");
    return 2;
  }
  for (const auto& f : files) {
    if (!RunOne(f)) return 1;
  }
  std::printf("%zu inputs ran\n", files.size());
  return 0;
}

}  // namespace

#ifdef QEL_FUZZ_AFL

extern "C" {
extern unsigned int* __afl_fuzz_len;
extern unsigned char* __afl_fuzz_ptr;
int __afl_persistent_loop(unsigned int max_count);
void __afl_manual_init();
// Tells the AFL++ runtime that the input comes through shared memory.
int __afl_sharedmem_fuzzing = 1;
void qel_fuzz_reset_coverage();
}

// afl-fuzz looks for these markers in the binary to choose persistent,
// deferred start-up mode.
__attribute__((used)) static volatile const char* kPersistentSig = "##SIG_AFL_PERSISTENT##";
__attribute__((used)) static volatile const char* kDeferSig = "##SIG_AFL_DEFER_FORKSRV##";

int main(int argc, char** argv) {
  if (argc > 1) return RunPaths(argc, argv);
  // Warm up one-time state (fixture keys, static tables) before the fork
  // server starts, so each child does not pay for it.
  LLVMFuzzerTestOneInput(nullptr, 0);
  __afl_manual_init();
  static std::vector<uint8_t> fallback(1 << 20);
  while (__afl_persistent_loop(10000)) {
    const uint8_t* data;
    size_t size;
    if (__afl_fuzz_ptr != nullptr) {
      data = __afl_fuzz_ptr;
      size = *__afl_fuzz_len;
    } else {
      ssize_t n = read(0, fallback.data(), fallback.size());
      data = fallback.data();
      size = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Same exact-size copy as the corpus runner, for the same reason.
    std::vector<uint8_t> copy(data, data + size);
    copy.shrink_to_fit();
    qel_fuzz_reset_coverage();
    LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
  }
  return 0;
}

#else

int main(int argc, char** argv) { return RunPaths(argc, argv); }

#endif
