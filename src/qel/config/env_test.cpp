/*
 * Checks dotenv loading, path resolution, the two value parsers and shell-style expansion. The
 * loading tests write real files into a fresh directory that is made the working directory, since
 * relative paths are resolved against it, and then read the results back through Getenv or
 * LookupEnv. The parser and expansion tests run tables of inputs, with the expansion table using
 * its own lookup in place of the process environment.
 */
#include "qel/config/env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qel/config/scoped_env.hpp"

namespace qel::config {
namespace {

namespace fs = std::filesystem;

// A fresh temporary directory that is also the working directory.
class TempCwd {
 public:
  TempCwd() {
    // The old directory is recorded before the switch, as the destructor has to go back to it.
    old_ = fs::current_path();
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a string literal pointer.
    char tmpl[] = "/tmp/qel-config-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::current_path(root_);
  }
  ~TempCwd() {
    // Leaves the directory before deleting it, so the process is not left with a working directory
    // that no longer exists.
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  const fs::path& root() const { return root_; }
  void Write(const fs::path& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    // Binary mode keeps the bytes as given, which the CR LF lines depend on.
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

 private:
  fs::path old_;
  fs::path root_;
};

TEST(LoadEnv, ParsesLinesExpandsAndOverrides) {
  ScopedEnv env;
  TempCwd dir;
  env.Set("QELSERVER_DB_NAME", "inherited");
  env.Set("QELSERVER_PRESET", "pre");
  // Order matters in this text: QELSERVER_DB_NAME replaces the inherited value first, so the next
  // line expands to a path ending in "app".
  dir.Write(".env",
            "# comment\r\n"
            "export QELSERVER_ADDR = ':9000'\r\n"
            "QELSERVER_DB_NAME=app\n"
            "QELSERVER_DB_DSN=postgres://localhost:5432/${QELSERVER_DB_NAME}?sslmode=disable\n"
            "no equals sign here\n"
            " = empty key\n"
            "QELSERVER_HASH=a # not a comment\n"
            "QELSERVER_SQ='$QELSERVER_PRESET-x'\n"
            "QELSERVER_DQ=\"quoted\"\n"
            "QELSERVER_MIXED=\"mixed'\n"
            "QELSERVER_UNSET=[$QELSERVER_NOPE]\n"
            "QELSERVER_DOLLAR=cost $ 5 $\n"
            "QELSERVER_BAD=${\n"
            "exporter=1\n"
            "QELSERVER_EMPTY=\n");
  ASSERT_TRUE(LoadEnv(".env"));
  EXPECT_EQ(Getenv("QELSERVER_ADDR"), ":9000");
  EXPECT_EQ(Getenv("QELSERVER_DB_NAME"), "app");
  EXPECT_EQ(Getenv("QELSERVER_DB_DSN"), "postgres://localhost:5432/app?sslmode=disable");
  EXPECT_EQ(Getenv("QELSERVER_HASH"), "a # not a comment");
  EXPECT_EQ(Getenv("QELSERVER_SQ"), "pre-x");  // single quotes expand too
  EXPECT_EQ(Getenv("QELSERVER_DQ"), "quoted");
  // The opening and closing quotes differ, so both stay in the value.
  EXPECT_EQ(Getenv("QELSERVER_MIXED"), "\"mixed'");
  EXPECT_EQ(Getenv("QELSERVER_UNSET"), "[]");
  // A "$" before a blank and one at the very end name no variable and are kept.
  EXPECT_EQ(Getenv("QELSERVER_DOLLAR"), "cost $ 5 $");
  // The "${" has no closing brace and nothing after it, so both bytes vanish and the value is
  // empty.
  EXPECT_EQ(Getenv("QELSERVER_BAD"), "");
  // LookupEnv is used because Getenv gives "" for an unset variable too and could not show that
  // the line took effect.
  EXPECT_EQ(LookupEnv("QELSERVER_EMPTY"), std::optional<std::string>(""));
  // The key starts with the letters of "export" but no blank follows, so it is not shortened.
  EXPECT_EQ(Getenv("exporter"), "1");
  ::unsetenv("exporter");
}

TEST(LoadEnv, MissingFileIsNoErrorAndBlankPathIs) {
  ScopedEnv env;
  TempCwd dir;
  EXPECT_TRUE(LoadEnv("missing.env"));
  auto blank = LoadEnv("  \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "env file path required");
}

TEST(LoadEnv, UnreadableFileReportsPlatformError) {
  ScopedEnv env;
  TempCwd dir;
  // A directory passes stat and opens read-only, then fails at the first read, which is why the
  // message starts with "read". This does not hinge on file permissions, which root would bypass.
  fs::create_directories(dir.root() / "d.env");
  auto st = LoadEnv("d.env");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read " + (dir.root() / "d.env").string() + ": is a directory");
}

TEST(LoadEnv, OnlyDefaultNameIsSearchedUpward) {
  ScopedEnv env;
  TempCwd dir;
  dir.Write(".env", "QELSERVER_FROM_PARENT=yes\n");
  fs::create_directories(dir.root() / "a" / "b");
  fs::current_path(dir.root() / "a" / "b");

  // An explicit relative path is taken under the working directory alone.
  auto explicit_path = ResolveEnvPath("./.env");
  ASSERT_TRUE(explicit_path);
  EXPECT_EQ(*explicit_path, (dir.root() / "a" / "b" / ".env").string());
  ASSERT_TRUE(LoadEnv("./.env"));
  // The load succeeded without finding a file, so the parent's variable must still be unset.
  EXPECT_EQ(LookupEnv("QELSERVER_FROM_PARENT"), std::nullopt);

  auto found = ResolveEnvPath(".env");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (dir.root() / ".env").string());
  ASSERT_TRUE(LoadEnv(".env"));
  EXPECT_EQ(Getenv("QELSERVER_FROM_PARENT"), "yes");

  EXPECT_EQ(*ResolveEnvPath("/abs/../x.env"), "/abs/../x.env");  // absolute: unchanged
  // Cleaning is purely textual, so "sub" does not have to exist.
  EXPECT_EQ(*ResolveEnvPath("sub/../other.env"), (dir.root() / "a" / "b" / "other.env").string());
}

TEST(ParseBoolValue, Table) {
  struct Case {
    std::string value;
    bool def;
    std::optional<bool> want;  // nullopt: error
  };
  // In the rows that spell out a boolean the default is the opposite of the wanted value, so a
  // parser that fell back to the default would be caught.
  const Case cases[] = {
      {"", true, true},
      {"  ", false, false},
      {"1", false, true},
      {"ON", false, true},
      {" Yes ", false, true},
      {"\tTRUE\n", false, true},
      {"0", true, false},
      {"no", true, false},
      {"Off", true, false},
      {"FALSE", true, false},
      {"enabled", true, std::nullopt},
      {"2", true, std::nullopt},
      {"t", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseBoolValue("QELSERVER_MESH_ALLOW_HTTP", c.value, c.def);
    if (c.want) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, *c.want) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().Text(), "QELSERVER_MESH_ALLOW_HTTP must be a boolean");
    }
  }
}

TEST(ParseEnvUint64, Table) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string> value;
    std::optional<uint64_t> want;
  };
  // The two long numbers are the largest 64-bit value, which parses, and the one after it, which
  // must fail and not wrap to 0. A sign, inner blank, hex prefix or exponent is refused too.
  const Case cases[] = {
      {std::nullopt, 7},
      {"", 7},
      {"  ", 7},
      {" 42 ", 42},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"+5", std::nullopt},
      {"5 5", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env.Set("QELSERVER_TEST_N", *c.value);
    } else {
      env.Unset("QELSERVER_TEST_N");
    }
    auto r = ParseEnvUint64("QELSERVER_TEST_N", 7);
    if (c.want) {
      ASSERT_TRUE(r) << c.value.value_or("<unset>");
      EXPECT_EQ(*r, *c.want);
    } else {
      // Dereferencing is fine here because the row without a value expects the default and never
      // gets to this branch.
      ASSERT_FALSE(r) << *c.value;
      EXPECT_EQ(r.error().Text(), "QELSERVER_TEST_N must be an unsigned integer");
    }
  }
}

TEST(ExpandEnv, ShellSimpleParameters) {
  auto lookup = [](std::string_view n) -> std::string {
    if (n == "A") return "x";
    if (n == "AB_1") return "y";
    return "";
  };
  // In "$$" the second "$" is itself a parameter name, looked up as empty. "${A" loses "$" and "{"
  // and keeps "A". "$AB_1-" takes the longest run of name bytes, so it finds AB_1 and not A, and
  // stops at the "-".
  const std::pair<std::string, std::string> cases[] = {
      {"$A", "x"},  {"${A}b", "xb"},       {"$AB_1-", "y-"},   {"$$", ""},
      {"a$", "a$"}, {"$ a", "$ a"},        {"${}z", "z"},      {"${A", "A"},
      {"$1", ""},   {"${A}${AB_1}", "xy"}, {"plain", "plain"}, {"$-x", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExpandEnvWith(in, lookup), want) << in;
}

}  // namespace
}  // namespace qel::config
