/*
 * Tests the API document and logo handlers by calling them directly with hand-built requests, so
 * no server or router is involved. The document tests check language selection, headers and the
 * sections of both editions against one bundle. The logo test writes a small file to its own
 * temporary directory and checks missing, full, conditional, HEAD and ranged replies.
 */
#include "qel/mesh/discovery_status/llm_doc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qel::mesh::discovery {
namespace {

using base::http::Request;

// The query goes into rawQuery still percent-encoded, so the handler under test does the decoding.
Request Req(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  return r;
}

// The lang value is decoded, trimmed and compared without case, and the first of several values
// wins. A regional tag such as zh-CN does not count as Chinese.
TEST(LLMDocTest, LocaleAndHeaders) {
  struct Case {
    std::string query;
    bool chinese;
  } cases[] = {{"", false},           {"lang=zh", true},  {"lang=ZH", true},         {"lang=%20zh%20", true},
               {"lang=zh-CN", false}, {"lang=fr", false}, {"lang=zh&lang=en", true}, {"lang=en&lang=zh", false}};
  for (const auto& c : cases) {
    Request r = Req("GET", "/llm.md", c.query);
    auto resp = HandleLLMMarkdown(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/markdown; charset=utf-8");
    EXPECT_EQ(resp.headers.Get("Content-Disposition"), "attachment; filename=\"llm.md\"");
    EXPECT_FALSE(resp.headers.Has("Cache-Control"));
    EXPECT_EQ(resp.body.starts_with("# QelServer（中文）\n"), c.chinese) << c.query;
  }
  // POST gets the same English document as GET, since the handler looks at the path and not the
  // method.
  Request post = Req("POST", "/llm.md");
  EXPECT_TRUE(HandleLLMMarkdown(post).body.starts_with("# QelServer\n\nSecure multi-relay chat control plane"));
  Request other = Req("GET", "/llm.txt");
  EXPECT_EQ(HandleLLMMarkdown(other).status, 404);
}

TEST(LLMDocTest, EditionsFollowTheBundle) {
  const DocsBundle bundle = BuildDocsBundle();
  const std::string en = WriteEnglishLLMMarkdown("QelServer", bundle);
  // AI Notes is the last section, so the document must end with the bundle's final note; back()
  // needs the notes to be non-empty.
  EXPECT_TRUE(en.ends_with("- " + bundle.notes.back() + "\n"));
  for (const char* heading : {"## Summary\n", "## Audience\n", "## Base URL\n", "## Auth Model\n", "## Health Checks\n",
                              "## API Reference\n", "## Data Types\n", "## Integration Guide\n", "## AI Notes\n"}) {
    EXPECT_NE(en.find(heading), std::string::npos) << heading;
  }
  // Every endpoint with a description shows Notes; the identity endpoint two Extras.
  const std::string identity = "#### `GET /api/mesh/v1/identity`";
  const size_t at = en.find(identity);
  ASSERT_NE(at, std::string::npos);
  // Searching from at + 1 skips this heading's own four hashes, so the slice stops at the next
  // endpoint heading.
  const std::string section = en.substr(at, en.find("####", at + 1) - at);
  EXPECT_NE(section.find("- Notes: "), std::string::npos);
  size_t extras = 0;
  for (size_t p = section.find("- Extra: "); p != std::string::npos; p = section.find("- Extra: ", p + 1)) ++extras;
  EXPECT_EQ(extras, 2u);

  const std::string zh = BuildChineseLLMMarkdown(bundle);
  for (const char* heading : {"## 摘要", "## 适用对象", "## 基础地址", "## 鉴权模型", "## 健康检查",
                              "## API 参考（中文速览）", "## 关键数据类型（中文速览）", "## 接入指南（中文）",
                              "## AI 注意事项", "| 字段 | 类型 | 说明 |", "- 机器友好文档：", "- 鉴权：", "- 说明："}) {
    EXPECT_NE(zh.find(heading), std::string::npos) << heading;
  }
  // The Chinese edition is a quick overview and leaves out the extra notes and JSON examples.
  EXPECT_EQ(zh.find("- Extra: "), std::string::npos);
  EXPECT_EQ(zh.find("```json"), std::string::npos);
}

TEST(LogoTest, MissingFileAndConditionalRequests) {
  // The process id keeps parallel test runs out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("qel-logo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Request get = Req("GET", "/logo.png");
  auto missing = HandleLogoAsset(get, dir.string());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_FALSE(missing.headers.Has("Cache-Control"));

  // The 8 signature bytes and the 10 of "logo-bytes" make the 18 expected below. The explicit
  // length fixes that count, and the temporary stream closes at the end of the statement, so the
  // bytes are on disk before the first request.
  std::ofstream(dir / "logo.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\nlogo-bytes", 18);
  for (const char* path : {"/logo.png", "/favicon.ico"}) {
    Request r = Req("GET", path);
    auto ok = HandleLogoAsset(r, dir.string());
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers.Get("Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(ok.headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(ok.body.size(), 18u);

    Request again = Req("GET", path);
    again.headers.Set("If-Modified-Since", ok.headers.Get("Last-Modified"));
    EXPECT_EQ(HandleLogoAsset(again, dir.string()).status, 304);
  }
  Request head = Req("HEAD", "/logo.png");
  auto h = HandleLogoAsset(head, dir.string());
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
  Request range = Req("GET", "/logo.png");
  // Range ends are inclusive, so 0-3 asks for four bytes.
  range.headers.Set("Range", "bytes=0-3");
  auto part = HandleLogoAsset(range, dir.string());
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "\x89PNG");
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-3/18");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::mesh::discovery
