#pragma once

// Helpers shared by the route store tests: a publisher that records what the
// routes publish, and the check of a JSON answer.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qel/base/http/http_message.hpp"
#include "qel/messaging/friend_routes.hpp"

namespace qel::messaging::routestest {

struct PublishedEvent {
  std::string owner, kind, scope, data;
  bool operator==(const PublishedEvent&) const = default;
};

class RecordingPublisher final : public EventPublisher {
 public:
  base::Status Publish(const base::Context&, std::string_view owner, std::string_view kind, std::string_view scope,
                       const base::RawJSON& data) override {
    events.push_back({std::string(owner), std::string(kind), std::string(scope), data.text});
    return base::Ok();
  }
  std::vector<PublishedEvent> events;
};

// The status, the exact body (the writers end it with a newline) and the
// JSON content type.
inline void ExpectJSON(const base::http::Response& r, int status, std::string_view body) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, std::string(body) + "\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace qel::messaging::routestest
