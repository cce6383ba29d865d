#pragma once

// Plain log lines on standard error: "YYYY/MM/DD HH:MM:SS text", local time,
// one line per call. Fatal writes its line and ends the process with status 1.

#include <string_view>

#include <fmt/format.h>

namespace qel::base {

void LogLine(std::string_view text);
[[noreturn]] void FatalLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qel::base
