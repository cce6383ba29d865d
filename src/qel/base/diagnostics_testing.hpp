#pragma once

// Test helper (included by tests only): the mesh diagnostic lines that a
// block of code writes, with what varies from run to run masked, so that a
// test can pin a traced operation's events, their order and their fields.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "qel/base/diagnostics.hpp"
#include "qel/base/json/json.hpp"

namespace qel::base::diagtest {

// Switches diagnostics on and captures standard error until Lines().
class DiagnosticCapture {
 public:
  DiagnosticCapture() {
    SetDiagnosticsEnabled(true);
    ::testing::internal::CaptureStderr();
  }
  ~DiagnosticCapture() {
    if (capturing_) (void)::testing::internal::GetCapturedStderr();
    SetDiagnosticsEnabled(false);
  }
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

  // Names for long values (node ids, keys): each occurrence is replaced.
  void Name(const std::string& value, std::string name) { names_[value] = std::move(name); }

  // One "<event> <fields>" per line written since construction. Timings
  // read "~"; counted trace ids read "<prefix>-N".
  std::vector<std::string> Lines() {
    std::string out = ::testing::internal::GetCapturedStderr();
    capturing_ = false;
    SetDiagnosticsEnabled(false);
    std::vector<std::string> lines;
    for (size_t start = 0; start < out.size();) {
      size_t nl = out.find('\n', start);
      if (nl == std::string::npos) nl = out.size();
      std::string_view line(out.data() + start, nl - start);
      start = nl + 1;
      size_t brace = line.find('{');
      if (brace == std::string_view::npos) continue;
      auto v = ParseJSONValue(line.substr(brace));
      if (!v || !v->is_object() || !v->as_object().contains("event")) continue;
      auto& o = v->as_object();
      if (o["kind"] != "mesh_diagnostic") continue;
      if (!o["event"].is_string()) continue;
      std::string text(o["event"].as_string());
      if (o["fields"].is_object()) {
        auto& f = o["fields"].as_object();
        for (const char* timing : {"elapsedMs", "budgetStartMs", "budgetRemainingMs", "remainingMs"}) {
          if (auto* t = f.if_contains(timing); t && (t->is_double() || t->is_int64())) *t = "~";
        }
        for (const char* trace : {"traceId", "parentTraceId"}) {
          if (auto* t = f.if_contains(trace); t && t->is_string() && !t->as_string().empty()) {
            std::string id(t->as_string());
            size_t dash = id.rfind('-');
            if (dash != std::string::npos && dash + 1 < id.size() &&
                id.find_first_not_of("0123456789", dash + 1) == std::string::npos) {
              *t = id.substr(0, dash) + "-N";
            }
          }
        }
        text += " " + boost::json::serialize(f);
      }
      for (const auto& [value, name] : names_) {
        for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + name.size())) {
          text.replace(at, value.size(), name);
        }
      }
      lines.push_back(std::move(text));
    }
    return lines;
  }

 private:
  bool capturing_ = true;
  std::map<std::string, std::string> names_;
};

}  // namespace qel::base::diagtest
