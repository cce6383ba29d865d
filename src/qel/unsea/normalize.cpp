// White-space trimming and NFC of texts that message signatures cover.

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "qel/base/text.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::unsea::internal {
namespace {

void AppendNFC(std::string& out, std::string_view valid) {
  if (valid.empty()) return;
  utf8proc_uint8_t* dst = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &dst, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(dst, &std::free);
  if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
  if (n < 0) {
    // Not reached for well-formed input; keep the text as it is.
    out.append(valid);
    return;
  }
  out.append(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
}

}  // namespace

std::string NormalizeMessage(std::string_view message) {
  std::string_view text = base::TrimSpace(message);
  std::string out;
  out.reserve(text.size());
  // Ill-formed bytes pass through unchanged and separate the well-formed
  // runs, each of which is put into NFC on its own.
  size_t run = 0, i = 0, len = 0;
  while (i < text.size()) {
    if (base::DecodeRune(text, i, len) != base::kInvalidRune) {
      i += len;
      continue;
    }
    AppendNFC(out, text.substr(run, i - run));
    out.push_back(text[i]);
    run = ++i;
  }
  AppendNFC(out, text.substr(run));
  return out;
}

}  // namespace qel::unsea::internal
