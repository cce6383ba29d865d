/*
 * Implements the messages that pass between handlers and the HTTP server: decoding paths and
 * queries, editing header lists, building ready-made responses and packing handler results into
 * replies. Header lists and handler rules sit behind shared pointers, so copies are cheap; an edit
 * works on a private list, and each handler combinator changes a copy and leaves the original as
 * it was. A wake slot passes a signal to waiting requests through one pending flag and a list of
 * one-shot watchers, both guarded by one mutex.
 */
#include "qel/base/http/http_message.hpp"

#include <algorithm>

#include <boost/beast/http/status.hpp>

namespace qel::base::http {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so output is not decoded again: "%2541" gives "%41", not "A". One bad
// escape fails the whole string.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the string. For "/%2" the size is 3 and i is 1, so 3 >= 3
      // rejects it; "/%2F" passes and yields 2 * 16 + 15 = 47, a slash.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]);
      int lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // A plain char may be signed, which would make 0xC3 negative and fail the test below. As
    // unsigned it splits into 12 and 3, giving "%C3".
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

const std::vector<Headers::Field>& Headers::Fields() const {
  static const std::vector<Field> kNone;
  return fields_ ? *fields_ : kNone;
}

// Add and Del edit through here. A list that another Headers also holds is copied first, so that
// holder does not see the change; a sole owner edits in place.
std::vector<Headers::Field>& Headers::Mutable() {
  if (!fields_) {
    fields_ = std::make_shared<std::vector<Field>>();
  } else if (fields_.use_count() > 1) {
    fields_ = std::make_shared<std::vector<Field>>(*fields_);
  }
  return *fields_;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : Fields()) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : Fields()) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

bool Headers::Has(std::string_view name) const {
  const auto& fields = Fields();
  return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Fields()) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Removes all matches before adding, so two "X-Multi" fields become one. The new field goes to the
// end of the list, not to the old place.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { Mutable().emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  if (!Has(name)) return;  // shared fields stay shared
  std::erase_if(Mutable(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::optional<std::string> PathUnescape(std::string_view s) {
  auto out = Unescape(s, false);
  // Tests the decoded text, so "%00" and a raw NUL byte are both refused.
  if (out && out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string Request::RemoteAddr() const {
  if (remoteIp.find(':') != std::string::npos) return "[" + remoteIp + "]:" + std::to_string(remotePort);
  return remoteIp + ":" + std::to_string(remotePort);
}

std::vector<std::pair<std::string, std::string>> Request::QueryParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Advances q before the continue statements below, so a skipped pair cannot stall the loop.
    // With no "&" left, q becomes empty and this pair is the last.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splits at the first "=" only: "a=b=c" gives key "a" and value "b=c", while "flag" gives key
    // "flag" and an empty value.
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : QueryParams()) {
    if (k == name) return v;
  }
  return {};
}

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::Error(int status, std::string_view text) {
  Response r = Text(status, std::string(text) + "\n");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

Response Response::NotFound() { return Error(404, "404 page not found"); }

Response Response::Redirect(const Request& req, std::string location, int status) {
  Response r;
  r.status = status;
  // Escaped before both uses, so the header and the HTML link name the same target; HTML escaping
  // is then applied to the link alone.
  location = HexEscapeNonASCII(location);
  r.headers.Set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") r.headers.Set("Content-Type", "text/html; charset=utf-8");
  if (req.method == "GET") {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    r.body = "<a href=\"" + HtmlEscape(location) + "\">" + std::string(reason) + "</a>.\n\n";
  }
  return r;
}

void WakeSlot::Notify() {
  std::vector<std::pair<uint64_t, std::function<void()>>> fire;
  {
    std::lock_guard lk(mu_);
    pending_ = true;
    // Emptying the list makes each watcher fire at most once. The calls then run without the
    // mutex, so a callback may use this slot again without deadlock.
    fire.swap(watchers_);
  }
  for (auto& [id, fn] : fire) fn();
}

bool WakeSlot::TakePending() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

bool WakeSlot::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void WakeSlot::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

WatchFn WakeSlot::Watcher() {
  std::shared_ptr<WakeSlot> self = shared_from_this();
  return [self](std::function<void()> wake) -> std::shared_ptr<void> {
    uint64_t id;
    {
      std::lock_guard lk(self->mu_);
      // The flag is tested and the watcher added under one lock. A Notify on another thread
      // therefore either finds the watcher in the list or has already set the flag seen here.
      if (!self->pending_) {
        id = self->nextId_++;
        self->watchers_.emplace_back(id, std::move(wake));
        // Weak, so an outstanding handle does not keep the slot alive. The handle's own pointer is
        // null, yet its deleter still runs when the last copy goes, so a null test says nothing
        // about it.
        std::weak_ptr<WakeSlot> weak = self;
        // The handle unregisters the watcher when the park ends.
        return std::shared_ptr<void>(nullptr, [weak, id](void*) {
          if (auto s = weak.lock()) s->Remove(id);
        });
      }
    }
    wake();
    return nullptr;
  };
}

// Leaves response_ at its default, status 200, so a reader must look at kind() before using the
// response.
Reply Reply::Wait(Park p) {
  Reply r;
  r.kind_ = Kind::kPark;
  r.park_ = std::move(p);
  return r;
}

Reply Reply::Stream(Response head, std::string first_data, Park p) {
  Reply r;
  r.kind_ = Kind::kStream;
  r.response_ = std::move(head);
  r.data_ = std::move(first_data);
  r.park_ = std::move(p);
  return r;
}

Reply Reply::Chunk(std::string data, Park p) {
  Reply r;
  r.kind_ = Kind::kChunk;
  r.data_ = std::move(data);
  r.park_ = std::move(p);
  return r;
}

Reply Reply::End(std::string last_data) {
  Reply r;
  r.kind_ = Kind::kEnd;
  r.data_ = std::move(last_data);
  return r;
}

// The new serve function owns a copy of this handler and passes it to mw as next. inline_ stays
// unset, which makes RunsInline false for the result.
Handler Handler::Wrap(Middleware mw) const {
  Handler inner = *this;
  Handler out;
  out.serve_ = std::make_shared<ServeFn>([inner, mw = std::move(mw)](Request& r) { return mw(r, inner); });
  out.limit_ = limit_;
  out.headCheck_ = headCheck_;
  out.reserve_ = reserve_;
  return out;
}

Handler Handler::WrapNonBlocking(Middleware mw) const {
  Handler out = Wrap(std::move(mw));
  out.inline_ = inline_;
  return out;
}

Handler Handler::WithBodyLimit(LimitFn limit) const {
  Handler out = *this;
  out.limit_ = std::make_shared<LimitFn>(std::move(limit));
  return out;
}

Handler Handler::WithInline(InlineFn rule) const {
  Handler out = *this;
  out.inline_ = std::make_shared<InlineFn>(std::move(rule));
  return out;
}

Handler Handler::WithHeadCheck(HeadCheckFn check) const {
  // The grant carries only a limit: its caller is empty and its reserve keeps the default kNone.
  return WithBodyGrant([check = std::move(check)](const Request& head) { return BodyGrant{check(head), {}}; });
}

Handler Handler::WithBodyGrant(GrantFn grant) const {
  Handler out = *this;
  out.headCheck_ = std::make_shared<GrantFn>(std::move(grant));
  return out;
}

Handler Handler::WithReservedBodies(InlineFn rule) const {
  Handler out = *this;
  out.reserve_ = std::make_shared<InlineFn>(std::move(rule));
  return out;
}

Handler Handler::Inline() const {
  return WithInline([](const Request&) { return true; });
}

}  // namespace qel::base::http
