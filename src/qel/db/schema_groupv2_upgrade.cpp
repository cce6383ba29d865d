// The one upgrade form of the Group V2 segments for a named CHECK
// constraint that an older table may lack or hold in an older form.

#include <fmt/format.h>

#include "qel/db/schema.hpp"
#include "qel/db/sql_text.hpp"

namespace qel::db {

std::string GroupV2CheckConstraintUpgradeSQL(std::string_view table, std::string_view name, std::string_view checkExpr,
                                             std::string_view requiredText) {
  // A constraint is replaced only when it visibly predates the rule (the
  // required text is missing); any other same-named constraint is kept and
  // validated, so that rows breaking it stop the start instead of being lost.
  const std::string replaceOlder = requiredText.empty() ? std::string()
                                                        : fmt::format(R"(
  IF con_def IS NOT NULL AND strpos(con_def, {rq}) = 0 THEN
    ALTER TABLE {t} DROP CONSTRAINT {n};
    con_def := NULL;
  END IF;)",
                                                                      fmt::arg("rq", QuoteLiteral(requiredText)),
                                                                      fmt::arg("t", table), fmt::arg("n", name));
  return fmt::format(R"(DO $qel_schema$
DECLARE
  con_def TEXT;
  con_valid BOOLEAN;
BEGIN
  SELECT pg_get_constraintdef(c.oid), c.convalidated INTO con_def, con_valid
    FROM pg_constraint c
   WHERE c.conrelid = {tq}::regclass AND c.conname = {nq};{replace}
  IF con_def IS NULL THEN
    ALTER TABLE {t} ADD CONSTRAINT {n} CHECK ({expr}) NOT VALID;
    con_valid := FALSE;
  END IF;
  IF NOT con_valid THEN
    ALTER TABLE {t} VALIDATE CONSTRAINT {n};
  END IF;
END
$qel_schema$)",
                     fmt::arg("t", table), fmt::arg("tq", QuoteLiteral(table)), fmt::arg("n", name),
                     fmt::arg("nq", QuoteLiteral(name)), fmt::arg("replace", replaceOlder),
                     fmt::arg("expr", checkExpr));
}

}  // namespace qel::db
