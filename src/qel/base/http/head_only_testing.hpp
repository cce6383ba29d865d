#pragma once

// Tests only: sends a request head whose body never follows and gives back
// what the server answers. A refusal made before reading the body arrives;
// a server waiting for the body answers nothing (empty) within the wait.

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace qel::base::http::headtest {

inline std::string AnswerToHeadAlone(uint16_t port, const std::string& head,
                                     std::chrono::seconds wait = std::chrono::seconds(3)) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(sock, boost::asio::buffer(head));
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

}  // namespace qel::base::http::headtest
