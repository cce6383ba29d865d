#pragma once

// Binding the server's listening socket: the configured port, or when it is
// taken one of the next nineteen.

#include <string>
#include <string_view>
#include <utility>

#include "qel/base/error.hpp"
#include "qel/base/http/http_server.hpp"

namespace qel::app {

inline constexpr int kListenPortAttempts = 20;

struct BoundListener {
  base::http::Listener listener;
  // The exact text that was bound (":8981", "127.0.0.1:8980"): every later
  // step uses it, not the socket's own report.
  std::string address;
};

base::Result<BoundListener> PickAvailableListener(std::string_view address);

}  // namespace qel::app
