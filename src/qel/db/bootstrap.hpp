#pragma once

// Opening the database pool, and creating the server's login role and
// database through a superuser connection.

#include <memory>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"

namespace qel::db {

// Opens a pool for the trimmed DSN and pings it once (no deadline).
base::Result<std::shared_ptr<base::pg::Pool>> Open(std::string_view dsn);

// Creates the login role `user` (with `password`) and the database `name`
// owned by it, each only when missing; an existing role keeps its password.
// Name and user are written into the statements unquoted, so both must be
// safe identifiers in lower case (PostgreSQL folds unquoted names, and the
// existence checks compare exactly).
base::Status EnsureDatabase(std::string_view superDSN, std::string_view name, std::string_view user,
                            std::string_view password);

base::Result<bool> ExistsRole(base::pg::Pool& pool, std::string_view role);
base::Result<bool> ExistsDatabase(base::pg::Pool& pool, std::string_view name);

}  // namespace qel::db
