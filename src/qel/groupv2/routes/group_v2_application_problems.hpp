#pragma once

// Problem answers of the Group application paths: the Home's intake of an
// application envelope and the client's submission through the ingress.
// Named failures are told by identity through any wrapping; only the last
// rows look at the words of an unnamed error's text.

#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"

namespace qel::groupv2 {

// The Home's application intake (submission at the Home, transit).
base::http::Response WriteGroupApplicationProblem(const base::Error& err);
// The client message submission route: the ingress and the Home's answer
// relayed through a peer call or transit.
base::http::Response WriteGroupIngressProblem(const base::Error& err);

}  // namespace qel::groupv2
