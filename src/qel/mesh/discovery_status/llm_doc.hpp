#pragma once

// The Markdown API document at /llm.md, in English or Chinese, generated
// on every request from one structured bundle, and the relay's logo at
// /logo.png and /favicon.ico, served from the working directory.

#include <string>
#include <string_view>
#include <vector>

#include "qel/base/http/http_message.hpp"

namespace qel::mesh::discovery {

struct DocsBullet {
  std::string Label, Value;
};
struct EndpointDoc {
  std::string Method, Path, Summary, Description, Auth, RequestType, ResponseType, Example;
  std::vector<std::string> Notes;
};
struct EndpointGroupDoc {
  std::string Title, Description;
  std::vector<EndpointDoc> Endpoints;
};
struct DataTypeField {
  std::string Name, Type, Description;
};
struct DataTypeDoc {
  std::string Name, Summary;
  std::vector<DataTypeField> Fields;
  std::string Example;
};
struct GuideStepDoc {
  std::string Title, Summary, Language, Code;
};
struct DocsBundle {
  std::string Tagline, Summary, Audience, AuthSummary, BaseURL, DocumentPath;
  std::vector<DocsBullet> Bullets;
  std::vector<EndpointGroupDoc> EndpointGroups;
  std::vector<DataTypeDoc> DataTypes;
  std::vector<GuideStepDoc> Guide;
  std::vector<std::string> Notes;
};

DocsBundle buildDocsBundle();
std::string writeEnglishLLMMarkdown(std::string_view serviceName, const DocsBundle& bundle);
std::string buildChineseLLMMarkdown(const DocsBundle& bundle);
// "zh" selects Chinese, anything else English.
std::string buildLLMMarkdownWithLocale(std::string_view locale, const DocsBundle& bundle);

// /llm.md, any method.
base::http::Response handleLLMMarkdown(base::http::Request& r);
// /logo.png and /favicon.ico: the file "logo.png" of the directory (the
// working directory when empty).
base::http::Response handleLogoAsset(base::http::Request& r, const std::string& directory = "");

}  // namespace qel::mesh::discovery
