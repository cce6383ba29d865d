/*
 * Tests opening a pool and creating the server's role and database, first with DSNs that are empty
 * or lead nowhere, then on a real PostgreSQL cluster. The cluster tests invent their own role and
 * database names, let EnsureDatabase create them, and inspect the system catalogs through a
 * separate admin pool that also drops them at the end. PostgreSQL keeps only a verifier of a
 * password, so the helpers at the top recompute it from the expected password to see whether the
 * right one arrived.
 */
#include "qel/db/bootstrap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "qel/base/base64.hpp"
#include "qel/base/context.hpp"
#include "qel/base/random.hpp"
#include "support/pg_fixture.hpp"

namespace qel::db {
namespace {

namespace pg = base::pg;
using base::Context;
using testing::HasSubstr;
using testing::Not;

// EVP_DecodeBlock writes 3 bytes for every 4 characters and counts padding as zero bytes, so one
// byte is cut for each trailing '='. A 44-character key ending in one '=' decodes to 33 bytes and
// is cut to 32.
std::string StdBase64Decode(std::string_view in) {
  std::string out(in.size() * 3 / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

// Whether a stored rolpassword (SCRAM-SHA-256 or md5) is that of password.
bool StoredPasswordMatches(const std::string& stored, const std::string& role, const std::string& password) {
  // The md5 form hashes the password followed by the role name, so the order of the concatenation
  // matters and a verifier fits only its own role.
  if (stored.starts_with("md5")) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const std::string in = password + role;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
    return stored == "md5" + base::HexEncode(std::span<const uint8_t>(md, len));
  }
  // SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>
  const size_t d1 = stored.find('$'), c1 = stored.find(':', d1), d2 = stored.find('$', c1), c2 = stored.find(':', d2);
  // Each search starts at the previous hit, and a search from npos gives npos again, so one
  // missing separator fails this test. d1 needs no check of its own because the prefix contains a
  // '$'.
  if (!stored.starts_with("SCRAM-SHA-256$") || c1 == std::string::npos || d2 == std::string::npos ||
      c2 == std::string::npos) {
    return false;
  }
  // For a value starting "SCRAM-SHA-256$4096:", d1 is 13 and c1 is 18, so the 4 characters from 14
  // on give 4096.
  const int iterations = std::stoi(stored.substr(d1 + 1, c1 - d1 - 1));
  const std::string salt = StdBase64Decode(stored.substr(c1 + 1, d2 - c1 - 1));
  const std::string storedKey = StdBase64Decode(stored.substr(d2 + 1, c2 - d2 - 1));
  unsigned char salted[32], clientKey[32], want[32];
  unsigned int len = 0;
  // The password goes in as raw bytes. PostgreSQL normalises non-ASCII passwords before hashing,
  // so this comparison is meant for ASCII ones.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof salted, salted);
  // The 10 is the length of "Client Key" without its terminating zero, which must not enter the
  // hash.
  HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>("Client Key"), 10, clientKey, &len);
  SHA256(clientKey, sizeof clientKey, want);
  // The length is given explicitly because a hash may contain zero bytes, at which a plain C
  // string would end.
  return storedKey == std::string(reinterpret_cast<char*>(want), sizeof want);
}

TEST(Open, RefusesEmptyAndReportsUnreachable) {
  for (std::string_view dsn : {"", "  \t\n"}) {
    auto p = Open(dsn);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "QELSERVER_DB_DSN required");
  }
  // Open pings the new pool, so an unreachable server is reported here and not at the first query.
  // The error must not repeat the password from the DSN.
  auto p = Open("host=/nonexistent-qel-socket-dir port=1 user=nobody password=s3cr3t-pw dbname=none");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Text(), Not(HasSubstr("s3cr3t-pw")));

  p = Open("  " + testsupport::TestClusterDSN() + "\n");
  ASSERT_TRUE(p) << p.error().Text();
  (*p)->Close();
}

TEST(EnsureDatabase, RefusesBeforeConnecting) {
  // The DSN points nowhere: each refusal must come before any connection.
  const std::string nowhere = "host=/nonexistent-qel-socket-dir port=1 user=nobody dbname=none";
  struct Case {
    std::string dsn, name, user, error;
  };
  // The DSN is checked before the names, and values are trimmed first, so a user of two spaces
  // counts as empty.
  const Case cases[] = {
      {"", "qeldb", "qeluser", "QELSERVER_DB_SUPER_DSN required"},
      {" \t", "qeldb", "qeluser", "QELSERVER_DB_SUPER_DSN required"},
      {nowhere, "bad-name", "qeluser", "invalid db name or user"},
      {nowhere, "qeldb", "bad-name", "invalid db name or user"},
      {nowhere, "qel db", "qeluser", "invalid db name or user"},
      {nowhere, "qeldb", "qel user", "invalid db name or user"},
      {nowhere, "", "qeluser", "invalid db name or user"},
      {nowhere, "qeldb", "  ", "invalid db name or user"},
      {nowhere, "qeldb", "x;DROP", "invalid db name or user"},
      // Unquoted names are folded by PostgreSQL; capitals are refused.
      {nowhere, "QelDB", "qeluser", "invalid db name or user"},
      {nowhere, "qeldb", "QelUser", "invalid db name or user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.user);
    auto st = EnsureDatabase(c.dsn, c.name, c.user, "pw");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

class EnsureDatabaseCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and 4 random bytes keep runs on a shared cluster apart. The names must remain
    // lower-case safe identifiers: EnsureDatabase refuses others, and the DROP statements use them
    // unquoted.
    auto rnd = base::RandomBytes(*base::DefaultRandom(), 4);
    ASSERT_TRUE(rnd);
    const std::string suffix = fmt::format("{}_{}", ::getpid(), base::HexEncode(*rnd));
    role_ = "qel_dbtest_role_" + suffix;
    name_ = "qel_dbtest_db_" + suffix;
    auto p = pg::Pool::Create(testsupport::TestClusterDSN());
    ASSERT_TRUE(p);
    admin_ = *p;
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT ended SetUp early, and then there may be no pool.
    if (!admin_) return;
    // The database goes first, since PostgreSQL refuses to drop a role that still owns one. FORCE
    // ends sessions that are still connected to it.
    EXPECT_TRUE(admin_->Exec(Context::Background(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"));
    EXPECT_TRUE(admin_->Exec(Context::Background(), "DROP ROLE IF EXISTS " + role_));
    admin_->Close();
  }
  // Reads pg_authid, which needs superuser rights, because the pg_roles view masks the password.
  // Returns nullopt when the role is missing.
  std::optional<std::string> StoredPassword() {
    auto rows = admin_->Query(Context::Background(),
                              "SELECT rolpassword, rolcanlogin FROM pg_authid WHERE rolname = $1", {role_});
    EXPECT_TRUE(rows);
    if (!rows || rows->Empty()) return std::nullopt;
    EXPECT_TRUE((*rows)[0].Bool(1));
    return std::string((*rows)[0].Text(0));
  }
  std::optional<std::string> DatabaseOwner() {
    auto rows = admin_->Query(Context::Background(),
                              "SELECT r.rolname FROM pg_database d JOIN pg_roles r ON r.oid = d.datdba "
                              "WHERE d.datname = $1",
                              {name_});
    EXPECT_TRUE(rows);
    if (!rows || rows->Empty()) return std::nullopt;
    return std::string((*rows)[0].Text(0));
  }

  std::string role_, name_;
  std::shared_ptr<pg::Pool> admin_;
};

TEST_F(EnsureDatabaseCluster, CreatesRoleAndDatabaseOnce) {
  // Single quotes, a doubled quote and a backslash are the characters that a wrongly quoted SQL
  // literal would change.
  const std::string password = R"(it's a 'quoted'' pass\word)";
  auto st = EnsureDatabase(testsupport::TestClusterDSN(), " " + name_ + " ", role_, password);
  ASSERT_TRUE(st) << st.error().Text();
  auto stored = StoredPassword();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(StoredPasswordMatches(*stored, role_, password)) << *stored;
  // This is the password with its doubled quote collapsed into one, as would be stored if the
  // quotes were not escaped.
  EXPECT_FALSE(StoredPasswordMatches(*stored, role_, "it's a 'quoted' pass\\word"));
  EXPECT_EQ(DatabaseOwner(), role_);

  // Again with another password: nothing changes, no error.
  st = EnsureDatabase(testsupport::TestClusterDSN(), name_, role_, "other");
  ASSERT_TRUE(st) << st.error().Text();
  // PostgreSQL salts every new verifier, so an unchanged value shows that the password was not set
  // again at all.
  EXPECT_EQ(StoredPassword(), stored);

  // An existing role keeps its password; a missing database is created.
  ASSERT_TRUE(admin_->Exec(Context::Background(), "DROP DATABASE " + name_));
  st = EnsureDatabase(testsupport::TestClusterDSN(), name_, role_, "other");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(StoredPassword(), stored);
  EXPECT_EQ(DatabaseOwner(), role_);
}

TEST_F(EnsureDatabaseCluster, ExistenceChecks) {
  EXPECT_EQ(ExistsRole(*admin_, role_), false);
  EXPECT_EQ(ExistsDatabase(*admin_, name_), false);
  // An empty password is accepted; only the DSN and the names are refused when empty.
  ASSERT_TRUE(EnsureDatabase(testsupport::TestClusterDSN(), name_, role_, ""));
  EXPECT_EQ(ExistsRole(*admin_, role_), true);
  EXPECT_EQ(ExistsDatabase(*admin_, name_), true);
  // Exact comparison: a capitalised spelling is another name.
  EXPECT_EQ(ExistsRole(*admin_, "Q" + role_.substr(1)), false);
}

}  // namespace
}  // namespace qel::db
