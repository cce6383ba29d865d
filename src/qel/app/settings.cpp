#include "qel/app/settings.hpp"

#include "qel/base/pg/pg.hpp"
#include "qel/base/text.hpp"

namespace qel::app {

std::string RedactDatabaseAddresses(std::string text, std::span<const std::string> dsns) {
  for (const std::string& raw : dsns) {
    for (const std::string& dsn : {raw, std::string(base::TrimSpace(raw))}) {
      if (dsn.empty()) continue;
      std::string redacted = base::pg::RedactDSN(dsn);
      if (redacted == dsn) continue;
      for (size_t pos = text.find(dsn); pos != std::string::npos; pos = text.find(dsn, pos + redacted.size())) {
        text.replace(pos, dsn.size(), redacted);
      }
    }
  }
  return text;
}

}  // namespace qel::app
