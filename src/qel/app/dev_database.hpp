#pragma once

// Per-port development databases: with QELSERVER_DEV_DATABASE_BY_PORT "1",
// each listening port gets its own database "<name>_dev_<port>", so several
// servers on one host keep apart. Both the database name and DSN of the
// settings are rewritten, so role and database creation, the pool and the
// discovery worker all use it.

#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/config/settings.hpp"

namespace qel::app {

inline constexpr size_t kPostgresMaxIdentifierBytes = 63;

// The development database name, or "" when the switch is off. On failure
// `db` is left as it was.
base::Result<std::string> ConfigureDevelopmentDatabase(config::DatabaseSettings& db, std::string_view listener_address);

// The DSN (postgres:// or postgresql:// URL) with its path replaced by
// "/" + name; user information, host, port and query stay as written.
// Errors never quote the DSN.
base::Result<std::string> DatabaseDSNWithName(std::string_view dsn, std::string_view name);

}  // namespace qel::app
