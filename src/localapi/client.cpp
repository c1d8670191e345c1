#include "localapi/client.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "localapi/records.h"
#include "localapi/stream.h"
#include "localapi/transport.h"

namespace qv::localapi {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// The guard ignores the host; it only makes the request well-formed.
constexpr const char* kHost = "quorvalith-guard";

Error transportError(const boost::system::error_code& ec) {
  if (ec == boost::beast::error::timeout) return Error("local API: time limit reached");
  return Error(fmt::format("local API: {}", ec.message()));
}

// Sockets only need an executor for their synchronous calls; one context serves every
// client, which spares each request setting up a reactor of its own.
asio::io_context& ioContext() {
  static asio::io_context io;
  return io;
}

}  // namespace

Error decodeError(int status, std::string_view body) {
  auto j = ParseJson(body.substr(0, kMaxErrorBody));
  std::string code;
  if (j && j->is_object()) {
    auto it = j->find("error");
    if (it != j->end() && it->is_string()) code = it->get<std::string>();
  }
  if (code.empty()) {
    if (status == 404) return Error(ErrNotFound);
    return Errorf("guard error ({})", status);
  }
  static const std::pair<const char*, const Sentinel*> kCodes[] = {
      {"busy", &ErrBusy},
      {"paused", &ErrPaused},
      {"invalid", &ErrInvalid},
      {"declined", &ErrDeclined},
      {"not_found", &ErrNotFound},
      {"no_display", &ErrNoDisplay},
      {"secret_file", &ErrSecretFile},
      {"not_this_run", &ErrNotThisRun},
  };
  for (const auto& [name, sentinel] : kCodes) {
    if (code == name) return MakeError(*sentinel);
  }
  return Errorf("guard error ({}): {}", status, code);
}

Client::Client(std::string home) : home_(std::move(home)), base_(std::string("http://") + kHost) {}

std::string Client::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

void Client::noteVersion(std::string_view header) {
  if (header.empty()) return;
  std::lock_guard lock(mu_);
  version_ = std::string(header);
}

qv::Status Client::send(std::chrono::milliseconds limit, const std::string& method,
                        const std::string& path, const Json* request, Json* result) {
  Deadline deadline;
  if (limit.count() > 0) deadline = Clock::now() + limit;

  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(path);
  req.set(http::field::host, kHost);
  if (request != nullptr) {
    req.set(http::field::content_type, "application/json");
    req.body() = DumpJson(*request);
  }
  req.keep_alive(false);
  req.prepare_payload();

  auto fd = Dial(home_, deadline);
  if (!fd) return Fail(fd.error());
  UnixSocket sock(ioContext());
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Fail(transportError(ec));
  }
  DeadlineStream st(sock);
  st.SetDeadline(deadline);
  http::write(st, req, ec);
  if (ec) return Fail(transportError(ec));

  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  // The body is capped below by reading piece by piece, so no length is refused up front.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read_header(st, buf, parser, ec);
  if (ec) return Fail(transportError(ec));
  const auto& res = parser.get();
  const auto version = res["X-QuorValith-Version"];
  noteVersion(std::string_view(version.data(), version.size()));
  const int status = static_cast<int>(res.result_int());
  const size_t bodyLimit =
      status > 299 ? kMaxErrorBody : (result != nullptr ? kMaxResultBody : kMaxDiscardBody);
  bool tooLong = false;
  while (!parser.is_done()) {
    http::read_some(st, buf, parser, ec);
    if (ec) break;
    if (parser.get().body().size() > bodyLimit) {
      tooLong = true;
      break;
    }
  }
  std::string_view body = parser.get().body();
  body = body.substr(0, bodyLimit);

  if (status > 299) return Fail(decodeError(status, body));
  if (result == nullptr) return {};  // the rest of a long body is simply left unread
  if (tooLong) return Fail(Error("unexpected end of JSON input"));
  if (ec && ec != http::error::end_of_stream) return Fail(transportError(ec));
  auto j = ParseJson(body);
  if (!j) return Fail(j.error());
  *result = std::move(*j);
  return {};
}

Result<int> Client::MarkReviewed(const std::vector<std::string>& keys, bool all) {
  ReviewRequest r{keys, all};
  Json body = ToJson(r);
  Json reply;
  if (auto ok = send(std::chrono::seconds(10), "POST", "/v1/alerts/reviewed", &body, &reply); !ok) {
    return Fail(ok.error());
  }
  auto it = reply.find("marked");
  if (!reply.is_object() || it == reply.end() || !it->is_number_integer()) {
    return Fail(Error("local API: reply without \"marked\""));
  }
  return it->get<int>();
}

}  // namespace qv::localapi
