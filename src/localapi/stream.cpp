#include "localapi/stream.h"

#include <boost/beast/core/error.hpp>
#include <cerrno>

namespace qv::localapi {

bool DeadlineStream::wait(short events, boost::beast::error_code& ec) {
  pollfd p{s_.native_handle(), events, 0};
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = boost::beast::error::timeout;
        return false;
      }
      timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    }
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;  // ready, or an error the read or write reports itself
    if (n < 0 && errno != EINTR) {
      ec = boost::beast::error_code(errno, boost::system::generic_category());
      return false;
    }
  }
}

}  // namespace qv::localapi
