// Schema segment of user identity publication and profiles.
// Empty until the subsystem that owns these tables is built; each segment
// must then hold exactly the statements of its positions in the list.

#include "qel/db/schema.hpp"

namespace qel::db {

// 182-184: mesh_profile_documents.
Statements meshProfileDocumentsSchemaStatements() { return {}; }

}  // namespace qel::db
