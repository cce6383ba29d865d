/*
 * Serves the API document as Markdown in English or Chinese, and the logo image with caching and
 * byte ranges. For the document, the handler picks a locale from the query, builds a fresh bundle
 * of texts and passes it to one of two writers. The Chinese writer takes structure, types and
 * examples from that bundle and lays translations over it, matched by position for groups, data
 * types and guide steps and by method and path for endpoints. Editing the bundle therefore often
 * means editing the Chinese tables too. The logo handler shares no state with the document and
 * reads its file on each request.
 */
#include "qel/mesh/discovery_status/llm_doc.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "qel/base/text.hpp"
#include "qel/config/env.hpp"

namespace qel::mesh::discovery {

using base::http::Request;
using base::http::Response;

namespace {

// Feeds both the base URL section and the curl examples, so the two can't drift apart.
constexpr std::string_view kBase = "http://127.0.0.1:8980";

// Builds a one-line command. GET is curl's default and gets no -X; the URL stands in single quotes
// so that the shell leaves "?", "&" and "<" in it alone. The extra text goes in unquoted, so
// callers bring their own shell quoting.
std::string Curl(std::string_view method, std::string_view path, std::string_view extra = "") {
  std::string out = "curl -sS";
  if (method != "GET") out += " -X " + std::string(method);
  if (!extra.empty()) out += " " + std::string(extra);
  return out + " '" + std::string(kBase) + std::string(path) + "'";
}

// Chinese texts by position; entries beyond them fall back to English.
struct ZhGroup {
  const char* title;
  const char* description;
};
// Matched by index with the groups of BuildDocsBundle. Inserting or moving a group there without
// doing the same here puts a Chinese title over the wrong endpoints.
constexpr ZhGroup kZhGroups[] = {
    {"发现与健康", "接入中继：识别服务、验证身份、导入与探测其他中继。"},
    {"诊断与鉴权", "接入 SDK 与鉴权封装时使用的接口。"},
    {"实时同步", "每个身份、每个中继只保持一个共享的事件长轮询。"},
    {"消息与资料", "应用最先接入的私信与公开资料接口。"},
};
// Matched by index with the bundle's data types, seven on both sides.
constexpr const char* kZhTypeSummaries[] = {
    "公开健康检查的应答。", "中继签名的自我描述。", "安全健康检查的应答。", "会话令牌应答。",
    "事件长轮询的一页。",   "一条加密私信。",       "公开资料。",
};
struct ZhStep {
  const char* title;
  const char* summary;
};
// Matched by index with the guide steps. Titles and summaries are translated here, while the code
// samples come from the bundle.
constexpr ZhStep kZhSteps[] = {
    {"1. 识别中继并缓存其角色", "调用 /healthz，确认 service 为 qelserver。"},
    {"2. 封装一次挑战应答，然后升级为会话令牌", "通过 POST /api/secure/session 获取令牌。"},
    {"3. 先加载一次，再保持一个共享事件泵", "先取私信快照，再以 sync=latest 初始化游标，然后持续长轮询。"},
};
struct ZhEndpoint {
  const char* method;
  const char* path;
  const char* summary;
  const char* note;  // empty: no note
};
// Looked up by method and path, so the order is free, but the path must repeat the bundle's text
// exactly, including placeholders and query. An endpoint without an entry, such as the probe
// route, keeps its English summary.
constexpr ZhEndpoint kZhEndpoints[] = {
    {"GET", "/healthz", "公开健康检查：服务身份、serverPub 与能力。", "管理界面应调用此接口，而不是安全健康检查。"},
    {"GET", "/api/mesh/v1/identity", "中继签名广播。", "网格关闭时返回 404 mesh_disabled，属于预期行为。"},
    {"POST", "/api/secure/health", "挑战应答后的安全健康检查。", "用于确认中继可用，而不仅是可达。"},
    {"POST", "/api/secure/session", "以挑战应答换取会话令牌。", ""},
    {"POST", "/api/secure/echo", "回显鉴权后的请求，用于调试。", ""},
    {"GET", "/api/pub/{ownerPub}/events?cursor=<n>&wait=25&limit=100", "长轮询读取事件日志。",
     "先用 sync=latest 初始化游标；保持一个共享长轮询。"},
    {"GET", "/api/pub/{ownerPub}/dm/messages", "读取私信。", ""},
    {"POST", "/api/pub/{ownerPub}/dm/messages", "发送已签名的密文私信。", ""},
    {"GET", "/api/pub/{ownerPub}/profile", "读取公开资料。", ""},
    {"PUT", "/api/pub/{ownerPub}/profile", "更新公开资料。", ""},
};

// Both method and path have to match, since one path can carry two endpoints: the profile path is
// listed for GET and for PUT. The result points into the static table, or is null when there is no
// translation.
const ZhEndpoint* ZhFor(const EndpointDoc& e) {
  for (const auto& z : kZhEndpoints) {
    if (e.method == z.method && e.path == z.path) return &z;
  }
  return nullptr;
}

// Shared by both writers so their endpoint headings stay alike; the caller chooses the language of
// the summary.
void EndpointHead(std::ostringstream& o, const EndpointDoc& e, std::string_view summary) {
  o << "#### `" << e.method << " " << e.path << "`\n\n" << summary << "\n\n";
}

}  // namespace

// Gathers the content that both writers draw on. The tagline, summary, auth summary, bullets and
// notes are read by the English writer alone; the Chinese writer carries its own wording for
// those, so a change of fact has to be made in both places.
DocsBundle BuildDocsBundle() {
  DocsBundle b;
  b.tagline = "Secure multi-relay chat control plane with long-poll event sync.";
  b.summary =
      "QelServer is the HTTP control plane for encrypted direct messages, group chat, profile storage and incremental "
      "event delivery across one or more relays.";
  b.audience = "面向聊天应用、机器人、同步服务、管理控制台，以及任何需要挑战应答鉴权与多中继消息同步的服务。";
  b.authSummary =
      "Public health is anonymous; every business route needs `X-Qel-Pub` plus challenge-response, or a bearer "
      "session token from `/api/secure/session`.";
  b.baseURL = std::string(kBase);
  b.documentPath = "/llm.md";
  b.bullets = {
      {"Public health",
       "GET `/healthz` returns the service identity, `serverPub` and typed capabilities, with `nodeId` only when the "
       "mesh is on."},
      {"Mesh identity", "GET `/api/mesh/v1/identity` returns the signed relay advertisement when the mesh is on."},
      {"Secure health", "POST `/api/secure/health` proves the challenge and session flow and database reachability."},
      {"Live state", "GET `/status.json` and GET `/status/stream` carry the live metrics of the root page."},
      {"Discovery list",
       "GET `/status/discovery.json` pages the catalog in fixed pages of 50; POST `/status/discovery.json` verifies "
       "and imports one relay; POST `/status/discovery/probe.json` checks one expected node without writing."},
  };
  // Already quoted for the shell. Callers append further options with a leading space of their
  // own.
  const std::string json = "-H 'Content-Type: application/json'";
  // The values follow the member order of the endpoint record: method, path, summary, description,
  // auth, request type, response type, example, notes. An empty description or notes list simply
  // drops its lines from the output. The order of the groups is tied to kZhGroups.
  b.endpointGroups = {
      {"Discovery & Health",
       "Attach a relay: identify the service, verify its identity, import and probe other relays.",
       {
           {"GET",
            "/healthz",
            "Public health: service identity, serverPub and capabilities.",
            "Anonymous liveness and identity of the relay.",
            "Public",
            "none",
            "PublicHealthResponse",
            Curl("GET", "/healthz"),
            {"Management interfaces should call this instead of secure health."}},
           {"POST",
            "/status/discovery.json",
            "Verify and import one relay by URL.",
            "Fetches the relay's signed advertisement and merges it into the catalog.",
            "Public, source rate-limited",
            "StatusDiscoveryImportRequestV1",
            "StatusDiscoveryImportResponseV1",
            Curl("POST", "/status/discovery.json",
                 json + " -d '{\"version\":1,\"relayUrl\":\"https://relay.example.com\"}'"),
            {}},
           {"POST",
            "/status/discovery/probe.json",
            "Check what relay answers at a URL.",
            "Verifies the relay against an expected node id without storing anything.",
            "Public, source rate-limited",
            "StatusDiscoveryProbeRequestV1",
            "StatusDiscoveryProbeResponseV1",
            Curl("POST", "/status/discovery/probe.json",
                 json + " -d '{\"version\":1,\"relayUrl\":\"https://relay.example.com\",\"expectedNodeId\":\"<64 "
                        "hex>\"}'"),
            {}},
           {"GET",
            "/api/mesh/v1/identity",
            "The relay's signed advertisement.",
            "Verify it before trusting any endpoint or role.",
            "Public, source rate-limited",
            "none",
            "RelayAdvertisementV1",
            Curl("GET", "/api/mesh/v1/identity"),
            {"A 404 `mesh_disabled` answer is the expected standalone behaviour.",
             "The contract is the signed `RelayAdvertisementV1` record and its canonical signing rules."}},
           {"GET",
            "/status/discovery.json?cursor=<opaque>",
            "One page of the public relay listing.",
            "Pages of at most 50 relays with their admitted endpoints.",
            "Public, read-only",
            "none",
            "StatusDiscoveryResponse",
            Curl("GET", "/status/discovery.json"),
            {"What a page carries: relays with node id, endpoints, seq and times.",
             "Follow `nextCursor` unchanged and restart from the first page after a reset."}},
           {"POST",
            "/api/secure/health",
            "Secure health after challenge-response.",
            "Proves that the relay is usable, not only reachable.",
            "Challenge / Bearer",
            "SecureHealthRequest",
            "SecureHealthResponse",
            Curl("POST", "/api/secure/health", json + " -H 'X-Qel-Pub: <pub>'"),
            {"Call it to learn that the relay is usable, not only reachable."}},
           {"POST",
            "/api/secure/session",
            "Exchange a challenge-response for a session token.",
            "",
            "Challenge",
            "none",
            "SessionResponse",
            Curl("POST", "/api/secure/session", "-H 'X-Qel-Pub: <pub>'"),
            {}},
       }},
      {"Diagnostics & Auth",
       "Bring up SDKs and auth wrappers.",
       {{"POST",
         "/api/secure/echo",
         "Echo an authenticated request.",
         "",
         "Challenge / Bearer",
         "SecureEchoRequest",
         "SecureEchoResponse",
         Curl("POST", "/api/secure/echo", json + " -H 'X-Qel-Pub: <pub>'"),
         {}}}},
      {"Realtime Sync",
       "One shared event pump per identity and relay.",
       {{"GET",
         "/api/pub/{ownerPub}/events?cursor=<n>&wait=25&limit=100",
         "Long-poll the owner's event log.",
         "Returns new events or waits up to 25 s.",
         "Challenge / Bearer",
         "none",
         "RelayEventListResponse",
         Curl("GET", "/api/pub/<ownerPub>/events?cursor=0&wait=25&limit=100", "-H 'Authorization: Bearer <token>'"),
         {"Seed the cursor once with `sync=latest`.", "Keep one shared long-poll."}}}},
      {"Messaging & Profile",
       "The APIs an application integrates first.",
       {
           {"GET",
            "/api/pub/{ownerPub}/dm/messages",
            "List direct messages.",
            "",
            "Challenge / Bearer",
            "query params",
            "DmListResponse",
            Curl("GET", "/api/pub/<ownerPub>/dm/messages", "-H 'Authorization: Bearer <token>'"),
            {}},
           {"POST",
            "/api/pub/{ownerPub}/dm/messages",
            "Send one signed ciphertext message.",
            "",
            "Challenge / Bearer",
            "DmSendRequest",
            "DmSendResponse",
            Curl("POST", "/api/pub/<ownerPub>/dm/messages", json + " -H 'Authorization: Bearer <token>'"),
            {}},
           {"GET",
            "/api/pub/{ownerPub}/profile",
            "Read the public profile.",
            "",
            "Challenge / Bearer",
            "none",
            "PubProfileResponse",
            Curl("GET", "/api/pub/<ownerPub>/profile", "-H 'Authorization: Bearer <token>'"),
            {}},
           {"PUT",
            "/api/pub/{ownerPub}/profile",
            "Replace the public profile.",
            "",
            "Challenge / Bearer",
            "PubProfile",
            "PubProfileResponse",
            Curl("PUT", "/api/pub/<ownerPub>/profile", json + " -H 'Authorization: Bearer <token>'"),
            {}},
       }},
  };
  // The order is tied to kZhTypeSummaries, so append a new type at the end or extend that table at
  // the same index. The last string is the example, which the English writer prints and the
  // Chinese one leaves out.
  b.dataTypes = {
      {"PublicHealthResponse",
       "The answer of the public health check.",
       {{"ok", "boolean", "Always true when the relay answers."},
        {"service", "string", "Always `qelserver`."},
        {"serverPub", "string", "The relay's service public key."},
        {"nodeId", "string", "The relay's node id, only with the mesh on."},
        {"capabilities", "object", "Typed capabilities of the relay."}},
       R"({"ok":true,"service":"qelserver","serverPub":"<pub>","capabilities":{}})"},
      {"RelayAdvertisementV1",
       "A relay's signed self-description.",
       {{"nodeId", "string", "SHA-256 of the server key."},
        {"serverPub", "string", "The relay's public key."},
        {"scope", "string", "`public` or `local-development`."},
        {"endpoints", "array", "Up to eight endpoint URLs with priorities."},
        {"capabilities", "object", "Mailbox, discovery, catalog, routing and group roles."},
        {"seq / issuedAt / expiresAt", "integer",
         "Sequence and times; an expired relay stays listed by discovery but leaves DHT routing and readiness."},
        {"signature", "string", "P-256 signature over the canonical payload."}},
       "Read one from GET /api/mesh/v1/identity and check it against the normative schema."},
      {"SecureHealthResponse",
       "The answer of the secure health check.",
       {{"type", "string", "`ok`."},
        {"service", "string", "`qelserver`."},
        {"status", "string", "Health state."},
        {"nonce", "string", "Echo of the request nonce."},
        {"timestamp", "integer", "Unix ms."},
        {"capabilities", "object", "Typed capabilities."}},
       R"({"type":"ok","service":"qelserver","status":"ok","nonce":"n","timestamp":0,"capabilities":{}})"},
      {"SessionResponse",
       "A bearer session.",
       {{"type", "string", "`ok`."}, {"token", "string", "Bearer token."}, {"expiresAt", "integer", "Unix ms."}},
       R"({"type":"ok","token":"<token>","expiresAt":0})"},
      {"RelayEventListResponse",
       "One page of the event log.",
       {{"type", "string", "`ok`."},
        {"items", "array", "Events in order."},
        {"nextCursor", "integer", "Cursor for the next poll."}},
       R"({"type":"ok","items":[],"nextCursor":0})"},
      {"DmMessage",
       "One encrypted direct message.",
       {{"id", "string", "Message id."},
        {"fromPub", "string", "Sender key."},
        {"toPub", "string", "Recipient key."},
        {"payload", "string", "Ciphertext."},
        {"createdAt", "integer", "Unix ms."}},
       R"({"id":"m1","fromPub":"<pub>","toPub":"<pub>","payload":"<ciphertext>","createdAt":0})"},
      {"PubProfile",
       "A public profile.",
       {{"name", "string", "Display name."}, {"link", "string", "Link."}, {"avatar", "string", "Avatar."}},
       R"({"name":"Ada","link":"","avatar":""})"},
  };
  // The order is tied to kZhSteps. Each step holds title, summary, fence language and code; the
  // code carries real newlines and is printed unchanged.
  b.guide = {
      {"1. Detect the relay and cache its role", "Check `/healthz` for the service `qelserver`.", "ts",
       "const health = await (await fetch(`${base}/healthz`)).json();\nif (health.service !== \"qelserver\") throw new "
       "Error(\"not a relay\");"},
      {"2. Wrap challenge-response once, then upgrade to a bearer session",
       "Answer one challenge, then POST `/api/secure/session`.", "ts",
       "const session = await signedFetch(`${base}/api/secure/session`, { method: \"POST\" });\nconst token = "
       "session.token;"},
      {"3. Hydrate once, then keep one shared event pump alive",
       "Load a DM snapshot, seed the cursor with `sync=latest`, then long-poll forever.", "ts",
       "await loadMessages();\nlet cursor = (await poll(\"sync=latest\")).nextCursor;\nfor (;;) { const page = await "
       "poll(`cursor=${cursor}&wait=25&limit=100`); cursor = page.nextCursor; }"},
  };
  b.notes = {
      "The canonical machine document is `/llm.md`.",
      "Identify the service with GET `/healthz`; with the mesh on, verify the signed advertisement of "
      "`/api/mesh/v1/identity` before trusting any endpoint or role.",
      "Direct and group payloads are encrypted before they reach the relay, which stores ciphertext envelopes only.",
      "Relays converge on one catalog through the discovery crawl of provider pages, peer sessions and relay hints; "
      "they answer the Merkle summary and gossip routes of other relays but run no anti-entropy or gossip rounds "
      "of their own.",
  };
  return b;
}

// Writes the sections in a fixed order and copies the texts without escaping, so bundle texts must
// already be valid Markdown.
std::string WriteEnglishLLMMarkdown(std::string_view serviceName, const DocsBundle& b) {
  std::ostringstream o;
  o << "# " << serviceName << "\n\n" << b.tagline << "\n\n";
  o << "## Summary\n\n" << b.summary << "\n\n";
  o << "## Audience\n\n" << b.audience << "\n\n";
  o << "## Base URL\n\n- `" << b.baseURL << "`\n- Machine-friendly file: `" << b.documentPath << "`\n\n";
  o << "## Auth Model\n\n" << b.authSummary << "\n\n";
  o << "## Health Checks\n\n";
  for (const auto& bullet : b.bullets) o << "- **" << bullet.label << "**: " << bullet.value << "\n";
  o << "\n## API Reference\n\n";
  for (const auto& g : b.endpointGroups) {
    o << "### " << g.title << "\n\n" << g.description << "\n\n";
    for (const auto& e : g.endpoints) {
      EndpointHead(o, e, e.summary);
      o << "- Auth: " << e.Auth << "\n- Request: `" << e.requestType << "`\n- Response: `" << e.responseType << "`\n";
      if (!e.description.empty()) o << "- Notes: " << e.description << "\n";
      for (const auto& n : e.notes) o << "- Extra: " << n << "\n";
      // Both branches end with a blank line, which separates the list from the next endpoint's
      // heading.
      if (!e.example.empty()) {
        o << "\n```bash\n" << e.example << "\n```\n\n";
      } else {
        o << "\n";
      }
    }
  }
  o << "## Data Types\n\n";
  for (const auto& t : b.dataTypes) {
    // The table needs the blank line before it and none between its rows, as a blank line would
    // end it. A pipe inside a field's text would start a new cell.
    o << "### `" << t.Name << "`\n\n" << t.summary << "\n\n| Field | Type | Description |\n| --- | --- | --- |\n";
    for (const auto& f : t.fields) o << "| `" << f.Name << "` | `" << f.Type << "` | " << f.description << " |\n";
    if (!t.example.empty()) o << "\n```json\n" << t.example << "\n```\n";
    o << "\n";
  }
  o << "## Integration Guide\n\n";
  for (const auto& s : b.guide) {
    o << "### " << s.title << "\n\n" << s.summary << "\n\n";
    // A step without a language gets a "text" fence, and a step without code gets no fence at all.
    if (!s.code.empty()) o << "```" << (s.language.empty() ? "text" : s.language) << "\n" << s.code << "\n```\n\n";
  }
  o << "## AI Notes\n\n";
  for (const auto& n : b.notes) o << "- " << n << "\n";
  return o.str();
}

// Mixes three sources: fixed Chinese text for the general sections, the translation tables, and
// the bundle for addresses, types, fields and examples. Whatever has no translation appears in
// English, so a new endpoint shows up here without further work.
std::string BuildChineseLLMMarkdown(const DocsBundle& b) {
  std::ostringstream o;
  o << "# QelServer（中文）\n\n支持长轮询事件同步的安全多中继聊天控制平面。\n\n";
  o << "## 摘要\n\nQelServer 是跨一个或多个中继的加密私信、群聊、资料存储与增量事件投递的 HTTP 控制平面。\n\n";
  o << "## 适用对象\n\n" << b.audience << "\n\n";
  o << "## 基础地址\n\n- `" << b.baseURL << "`\n- 机器友好文档：`" << b.documentPath << "`\n\n";
  o << "## 鉴权模型\n\n公开健康检查无需鉴权；所有业务接口都需要 `X-Qel-Pub` 加挑战应答，或来自 "
       "`/api/secure/session` 的会话令牌。\n\n";
  // A hand-written counterpart of the bundle's bullets; it is not generated from them and has to
  // be updated alongside them.
  o << "## 健康检查\n\n"
       "- **公开健康**：GET `/healthz` 返回服务身份、`serverPub` 与能力，网格开启时包含 `nodeId`。\n"
       "- **网格身份**：网格开启时 GET `/api/mesh/v1/identity` 返回签名的中继广播。\n"
       "- **安全健康**：POST `/api/secure/health` 验证挑战与会话流程以及数据库可达性。\n"
       "- **实时状态**：GET `/status.json` 与 GET `/status/stream` 提供首页的实时指标。\n"
       "- **发现列表**：GET `/status/discovery.json` 以每页 50 条分页；POST `/status/discovery.json` "
       "验证并导入一个中继；"
       "POST `/status/discovery/probe.json` 只检查一个期望节点，不写入。\n";
  o << "\n## API 参考（中文速览）\n\n";
  for (size_t gi = 0; gi < b.endpointGroups.size(); ++gi) {
    const auto& g = b.endpointGroups[gi];
    // Guards the table access. With four entries, a fifth group has index 4, fails the test and
    // shows its English title and description.
    const bool zh = gi < std::size(kZhGroups);
    o << "### " << (zh ? kZhGroups[gi].title : g.title) << "\n\n"
      << (zh ? kZhGroups[gi].description : g.description) << "\n\n";
    for (const auto& e : g.endpoints) {
      const ZhEndpoint* z = ZhFor(e);
      EndpointHead(o, e, z ? z->summary : e.summary);
      o << "- 鉴权：" << e.Auth << "\n- 请求：`" << e.requestType << "`\n- 响应：`" << e.responseType << "`\n";
      // The first character is tested, so an empty note prints no line. The bundle's own
      // description and notes are not used in this document, so an untranslated endpoint has no
      // note line.
      if (z && *z->note) o << "- 说明：" << z->note << "\n";
      if (!e.example.empty()) {
        o << "\n```bash\n" << e.example << "\n```\n\n";
      } else {
        o << "\n";
      }
    }
  }
  o << "## 关键数据类型（中文速览）\n\n";
  for (size_t ti = 0; ti < b.dataTypes.size(); ++ti) {
    const auto& t = b.dataTypes[ti];
    // The same fallback by index: an eighth type would be introduced by its English summary. Field
    // descriptions come from the bundle as they are.
    o << "### `" << t.Name << "`\n\n"
      << (ti < std::size(kZhTypeSummaries) ? kZhTypeSummaries[ti] : t.summary)
      << "\n\n| 字段 | 类型 | 说明 |\n| --- | --- | --- |\n";
    for (const auto& f : t.fields) o << "| `" << f.Name << "` | `" << f.Type << "` | " << f.description << " |\n";
    o << "\n";
  }
  o << "## 接入指南（中文）\n\n";
  for (size_t si = 0; si < b.guide.size(); ++si) {
    const auto& s = b.guide[si];
    // Title and summary switch language together, so a step is never half translated in its
    // heading and text.
    const bool zh = si < std::size(kZhSteps);
    o << "### " << (zh ? kZhSteps[si].title : s.title) << "\n\n" << (zh ? kZhSteps[si].summary : s.summary) << "\n\n";
    if (!s.code.empty()) o << "```" << (s.language.empty() ? "text" : s.language) << "\n" << s.code << "\n```\n\n";
  }
  o << "## AI 注意事项\n\n"
       "- 规范的机器文档是 `/llm.md`。\n"
       "- 用 GET `/healthz` 识别服务；网格开启时，先验证 `/api/mesh/v1/identity` 的签名广播，再信任任何端点或角色。\n"
       "- 私信与群组负载在到达中继前已加密，中继只存储密文信封。\n"
       "- 中继通过发现爬取（提供者分页）、对等会话与中继提示收敛到同一目录；它们应答其他中继的 Merkle "
       "摘要与 gossip 路由，但自己不运行反熵或 gossip 轮次。\n";
  return o.str();
}

// Expects a trimmed, lower-case locale. Just the exact value "zh" selects Chinese; "zh-cn", an
// empty value or any other language gets English.
std::string BuildLLMMarkdownWithLocale(std::string_view locale, const DocsBundle& bundle) {
  if (locale == "zh") return BuildChineseLLMMarkdown(bundle);
  return WriteEnglishLLMMarkdown("QelServer", bundle);
}

Response HandleLLMMarkdown(Request& r) {
  if (r.path != "/llm.md") return Response::NotFound();
  std::string locale;
  // The first "lang" parameter decides and later ones are ignored: with lang=fr&lang=zh the answer
  // is English. Trimming and lower-casing make " ZH " work like "zh".
  for (const auto& [k, v] : r.QueryParams()) {
    if (k == "lang") {
      locale = base::ToLowerASCII(config::TrimSpace(v));
      break;
    }
  }
  Response out;
  out.status = 200;
  out.headers.Set("Content-Type", "text/markdown; charset=utf-8");
  // Makes a browser save the document under this name instead of displaying it.
  out.headers.Set("Content-Disposition", "attachment; filename=\"llm.md\"");
  // The bundle is rebuilt for every request, so concurrent requests share no mutable data.
  out.body = BuildLLMMarkdownWithLocale(locale, BuildDocsBundle());
  return out;
}

namespace {

// Formats a time the way HTTP headers want it, in UTC: 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT".
// The day and month names follow the process's time locale, which is English in the default "C"
// locale.
std::string HttpDate(std::time_t t) {
  std::tm gm{};
  ::gmtime_r(&t, &gm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gm);
  return buf;
}

// Reads the one format that HttpDate writes; other date forms give nullopt, and the caller then
// acts as if no date had been sent. The copy provides the terminating null that strptime needs,
// and timegm reads the fields as UTC where mktime would apply the local zone.
std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  if (!::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return std::nullopt;
  return ::timegm(&tm);
}

// One "bytes=first-last" range (either end may be left out), or none.
std::optional<std::pair<size_t, size_t>> ParseRange(std::string_view header, size_t size, bool& invalid) {
  // Separates the two meanings of an empty result: with invalid false there was no range and the
  // whole file is sent, with invalid true the caller answers 416.
  invalid = false;
  // An empty header means no range. Another unit or a comma-separated list counts as invalid.
  if (!header.starts_with("bytes=") || header.find(',') != std::string_view::npos) {
    invalid = !header.empty();
    return std::nullopt;
  }
  std::string_view bounds = header.substr(6);
  size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) {
    invalid = true;
    return std::nullopt;
  }
  // A bound that was left out has to parse to nullopt, as that is how the code below tells "-500"
  // and "500-" from a full pair.
  auto num = [](std::string_view t) -> std::optional<size_t> { return base::ParseUint64(t); };
  auto first = num(bounds.substr(0, dash));
  auto last = num(bounds.substr(dash + 1));
  if (!first && last) {  // a suffix: the last n bytes
    // The test for size 0 also protects the size - 1 below, which would wrap around to a huge
    // value.
    if (*last == 0 || size == 0) {
      invalid = true;
      return std::nullopt;
    }
    // For a file of 1,000 bytes, "bytes=-500" gives 500 to 999. For one of 200 bytes, n is cut to
    // 200 and the range covers the whole file, 0 to 199.
    size_t n = std::min(*last, size);
    return std::pair{size - n, size - 1};
  }
  // A start at or past the end is refused. That includes every start in an empty file, so size - 1
  // can't wrap in the return below.
  if (!first || *first >= size || (last && *last < *first)) {
    invalid = true;
    return std::nullopt;
  }
  // Both ends are inclusive. With 1,000 bytes, "900-" gives 900 to 999, and "0-5000" is cut to 0
  // to 999.
  return std::pair{*first, last ? std::min(*last, size - 1) : size - 1};
}

}  // namespace

Response HandleLogoAsset(Request& r, const std::string& directory) {
  const std::string path = (directory.empty() ? std::string(".") : directory) + "/logo.png";
  struct stat st {};
  // The status comes before the open because it supplies the modification time and a clear errno:
  // a missing file or path component becomes 404, a directory that may not be searched 403.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Response::NotFound();
    if (errno == EACCES) return Response::Error(403, "403 Forbidden");
    return Response::Error(500, "500 Internal Server Error");
  }
  std::ifstream in(path, std::ios::binary);
  // Still needed after a successful stat, which requires no read permission on the file itself; an
  // unreadable file is first noticed here.
  if (!in)
    return Response::Error(errno == EACCES ? 403 : 500,
                           errno == EACCES ? "403 Forbidden" : "500 Internal Server Error");
  // The whole file is held in memory, and the ranges are worked out from the bytes read, not from
  // st_size, so they fit the body even if the file changed in between.
  std::ostringstream data;
  data << in.rdbuf();
  std::string body = data.str();

  Response out;
  // Set before the conditional check so that a 304 carries the caching headers as well.
  out.headers.Set("Cache-Control", "public, max-age=3600");
  out.headers.Set("Last-Modified", HttpDate(st.st_mtime));
  out.headers.Set("Accept-Ranges", "bytes");
  // Checked before the range, so an unchanged file gives 304 even when a range was asked for.
  if (auto since = r.headers.Find("If-Modified-Since"); since && r.method != "POST") {
    // Both sides are whole seconds, so a client that sends back our Last-Modified value matches
    // exactly. An unreadable date falls through to a normal answer.
    if (auto t = ParseHTTPDate(*since); t && st.st_mtime <= *t) {
      out.status = 304;
      return out;
    }
  }
  out.headers.Set("Content-Type", "image/png");
  bool invalid = false;
  auto range = ParseRange(r.headers.Get("Range"), body.size(), invalid);
  if (invalid) {
    Response bad = Response::Error(416, "invalid range");
    bad.headers.Set("Content-Range", "bytes */" + std::to_string(body.size()));
    return bad;
  }
  if (range) {
    out.status = 206;
    // Must be written before the body is cut, because the total after the slash is the full file
    // size.
    out.headers.Set("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second) +
                                         "/" + std::to_string(body.size()));
    // The + 1 comes from the inclusive end: 500 to 999 is 500 bytes.
    body = body.substr(range->first, range->second - range->first + 1);
  } else {
    out.status = 200;
  }
  // HEAD goes through the same steps and gets the same status and headers set here, but no body.
  if (r.method != "HEAD") out.body = std::move(body);
  return out;
}

}  // namespace qel::mesh::discovery
