#pragma once

#include <poll.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>

namespace qv::localapi {

namespace asio = boost::asio;
using UnixSocket = asio::local::stream_protocol::socket;

// DeadlineStream gives Beast's synchronous reads and writes on a socket a deadline: each
// call first waits in poll for at most the time that is left, so a peer that sends
// nothing cannot hold the caller past it. Without a deadline calls wait as long as needed.
class DeadlineStream {
 public:
  using executor_type = UnixSocket::executor_type;
  explicit DeadlineStream(UnixSocket& s) : s_(s) {}

  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }
  executor_type get_executor() { return s_.get_executor(); }
  UnixSocket& Socket() { return s_; }

  template <class Buffers>
  size_t read_some(const Buffers& b, boost::beast::error_code& ec) {
    if (!wait(POLLIN, ec)) return 0;
    return s_.read_some(b, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    boost::beast::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::beast::error_code& ec) {
    if (!wait(POLLOUT, ec)) return 0;
    return s_.write_some(b, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    boost::beast::error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool wait(short events, boost::beast::error_code& ec);

  UnixSocket& s_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace qv::localapi
