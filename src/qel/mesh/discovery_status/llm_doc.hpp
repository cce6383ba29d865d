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
  std::string label, value;
};
struct EndpointDoc {
  std::string method, path, summary, description, Auth, requestType, responseType, example;
  std::vector<std::string> notes;
};
struct EndpointGroupDoc {
  std::string title, description;
  std::vector<EndpointDoc> endpoints;
};
struct DataTypeField {
  std::string Name, Type, description;
};
struct DataTypeDoc {
  std::string Name, summary;
  std::vector<DataTypeField> fields;
  std::string example;
};
struct GuideStepDoc {
  std::string title, summary, language, code;
};
struct DocsBundle {
  std::string tagline, summary, audience, authSummary, baseURL, documentPath;
  std::vector<DocsBullet> bullets;
  std::vector<EndpointGroupDoc> endpointGroups;
  std::vector<DataTypeDoc> dataTypes;
  std::vector<GuideStepDoc> guide;
  std::vector<std::string> notes;
};

DocsBundle BuildDocsBundle();
std::string WriteEnglishLLMMarkdown(std::string_view serviceName, const DocsBundle& bundle);
std::string BuildChineseLLMMarkdown(const DocsBundle& bundle);
// "zh" selects Chinese, anything else English.
std::string BuildLLMMarkdownWithLocale(std::string_view locale, const DocsBundle& bundle);

// /llm.md, any method.
base::http::Response HandleLLMMarkdown(base::http::Request& r);
// /logo.png and /favicon.ico: the file "logo.png" of the directory (the
// working directory when empty).
base::http::Response HandleLogoAsset(base::http::Request& r, const std::string& directory = "");

}  // namespace qel::mesh::discovery
