#include "qel/app/listener.hpp"

#include "qel/base/text.hpp"

namespace qel::app {

namespace {

using base::http::Listener;
using base::http::SplitHostPort;

base::Result<BoundListener> ListenUnchanged(std::string_view address) {
  auto l = QEL_TRY(Listener::Listen(address));
  return BoundListener{std::move(l), std::string(address)};
}

}  // namespace

base::Result<BoundListener> PickAvailableListener(std::string_view address) {
  std::string host;
  std::string port;
  if (auto hp = SplitHostPort(address)) {
    host = hp->first;
    port = hp->second;
  } else if (address.starts_with(":")) {
    port = std::string(address.substr(1));
  } else if (address.find(':') == std::string_view::npos) {
    return ListenUnchanged(address);
  } else if (auto hp2 = SplitHostPort(fmt::format("0.0.0.0{}", address))) {
    host = hp2->first;
    port = hp2->second;
  } else {
    return ListenUnchanged(address);
  }

  auto parsed = base::ParseInt64(port);
  if (!parsed) return ListenUnchanged(address);
  const int64_t first = *parsed;

  base::Error last("listen: no attempt");
  for (int i = 0; i < kListenPortAttempts; ++i) {
    std::string p = std::to_string(first + i);
    std::string candidate =
        host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, p) : fmt::format("{}:{}", host, p);
    auto l = Listener::Listen(candidate);
    if (l) return BoundListener{std::move(*l), candidate};
    last = l.error();
  }
  return base::Fail(last);
}

}  // namespace qel::app
