#include "qel/app/dev_database.hpp"

#include "qel/app/public_url.hpp"
#include "qel/base/text.hpp"
#include "qel/base/url.hpp"

namespace qel::app {

using base::Error;
using base::Fail;
using base::TrimSpace;

base::Result<std::string> DatabaseDSNWithName(std::string_view dsn, std::string_view name) {
  auto u = base::ParseURL(TrimSpace(dsn));
  if (!u) return Fail(u.error().Wrap("parse QELSERVER_DB_DSN"));
  if ((u->scheme != "postgres" && u->scheme != "postgresql") || u->host.empty()) {
    return Fail(Error("port-isolated development databases require a postgres:// or postgresql:// QELSERVER_DB_DSN"));
  }
  std::string out = u->scheme + "://" + u->authority + "/" + base::EscapePathSegment(name);
  if (u->hasQuery) out += "?" + u->rawQuery;
  if (!u->fragment.empty()) out += "#" + u->fragment;
  return out;
}

base::Result<std::string> ConfigureDevelopmentDatabase(config::DatabaseSettings& db,
                                                       std::string_view listener_address) {
  if (!db.developmentByPort) return std::string();

  std::string port_text = ResolvePort(listener_address);
  auto parsed = base::ParseInt64(port_text);
  const int64_t port = parsed.value_or(0);
  if (port < 1 || port > 65535) {
    return Fail(Error("port-isolated development database requires a valid TCP port"));
  }

  std::string base_name(TrimSpace(db.name));
  if (base_name.empty()) return Fail(Error("QELSERVER_DB_NAME is required for port-isolated development databases"));
  std::string name = base_name + "_dev_" + std::to_string(port);
  if (name.size() > kPostgresMaxIdentifierBytes) {
    return Fail(Error("port-isolated development database name exceeds PostgreSQL's 63-byte limit"));
  }

  db.dsn = QEL_TRY(DatabaseDSNWithName(db.dsn, name));
  db.name = name;
  return name;
}

}  // namespace qel::app
