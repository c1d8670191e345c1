#include "localapi/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <limits>
#include <sstream>

#include "base/strings.h"
#include "localapi/stream.h"

namespace qv::localapi {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

std::string Reply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

// Streamer writes the event stream on a live connection.
class Server::Streamer {
 public:
  virtual ~Streamer() = default;
  // Sends the reply head; the body then follows piece by piece until the connection ends.
  virtual bool Head(const Reply& head) = 0;
  virtual bool Write(const std::string& piece) = 0;
  // True once the client has gone away.
  virtual bool Gone() = 0;
};

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Reply jsonReply(int status, const Json& value) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = DumpJson(value, JsonStyle{.indent = -1, .escapeHtml = true}) + "\n";
  return r;
}

// The status of a reply the handler has already written on the connection.
constexpr int kWritten = -1;

Reply empty(int status = 200) { return jsonReply(status, Json::object()); }

Reply plain(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

struct Code {
  const Sentinel* sentinel;
  const char* code;
  int status;
};

// In the order they are tested: the two kinds of not found before not found itself.
constexpr Code kCodes[] = {
    {&ErrSecretFile, "secret_file", 404},
    {&ErrNotThisRun, "not_this_run", 404},
    {&ErrNotFound, "not_found", 404},
    {&ErrInvalid, "invalid", 400},
    {&ErrDeclined, "declined", 403},
    {&ErrNoDisplay, "no_display", 409},
    {&ErrBusy, "busy", 409},
    {&ErrPaused, "paused", 409},
};

Reply fail(const Error& err) {
  for (const auto& c : kCodes) {
    if (err.Is(*c.sentinel)) {
      return jsonReply(c.status, Json{{"error", c.code}, {"message", err.Text()}});
    }
  }
  // The text of an unexpected failure stays in the guard.
  return jsonReply(500, Json{{"error", "internal"}, {"message", "Something went wrong."}});
}

// The first JSON value of the body; whatever follows it is not looked at.
Result<Json> decode(const BodyReader& body) {
  auto text = body(kMaxRequestBody);
  if (!text) return Fail(ErrInvalid);
  if (JsonDepthError(*text)) return Fail(ErrInvalid);
  try {
    std::istringstream in(*text);
    Json j;
    in >> j;
    return j;
  } catch (const std::exception&) {
    return Fail(ErrInvalid);
  }
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (v) return *v;
  }
  return "";
}

int AlertsCount(std::string_view raw) {
  std::string_view digits = raw;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return 50;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 50;
  if (raw[0] == '+' && digits[0] == '-') return 50;
  return static_cast<int>(std::clamp<int64_t>(n, 1, 500));
}

Server::Server(Backend& backend, ServerOptions opts)
    : b_(backend), opts_(opts), io_(std::make_unique<asio::io_context>()) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
  reap(true);
  if (stopFd_ >= 0) ::close(stopFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Reply Server::Handle(const std::string& method, const std::string& target,
                     const std::string& body) {
  return Handle(method, target,
                [&body](size_t limit) -> Result<std::string> { return body.substr(0, limit); });
}

Reply Server::Handle(const std::string& method, const std::string& target, const BodyReader& body) {
  return route(method, target, body, nullptr);
}

namespace {

// One request as the route handlers see it.
struct Request {
  Backend& b;
  std::string query;
  std::string id;  // the "{id}" segment, decoded
  const BodyReader& body;
  // The version headers every reply carries, the event stream's head included.
  const std::vector<std::pair<std::string, std::string>>& versionHeaders;
  // Writes the event stream after its head; unset without a connection.
  std::function<void(const Reply& head)> stream;
};

using Handler = Reply (*)(const Request&);

Reply status(const Request& r) { return jsonReply(200, ToJson(r.b.Status())); }

Reply scan(const Request& r) {
  auto ok = r.b.StartScan();
  if (ok) return jsonReply(202, Json{{"started", true}});
  if (ok.error().Is(ErrAlreadyRunning)) {
    return jsonReply(200, Json{{"reason", "already_running"}, {"started", false}});
  }
  return fail(ok.error());
}

Reply alerts(const Request& r) {
  return jsonReply(200, ToJson(r.b.Alerts(AlertsCount(QueryValue(r.query, "n")))));
}

Reply ack(const Request& r) {
  auto j = decode(r.body);
  if (!j) return fail(j.error());
  auto batch = StringField(*j, "batch");
  if (!batch) return fail(ErrInvalid);
  auto ok = r.b.AckAlerts(*batch);
  return ok ? empty() : fail(ok.error());
}

Reply reviewed(const Request& r) {
  auto j = decode(r.body);
  if (!j) return fail(j.error());
  auto req = ReviewRequestFromJson(*j);
  if (!req) return fail(ErrInvalid);
  auto n = r.b.MarkReviewed(req->Keys, req->All);
  return n ? jsonReply(200, Json{{"marked", *n}}) : fail(n.error());
}

Reply history(const Request& r) { return jsonReply(200, ToJson(r.b.History())); }

// The three history actions: the operation gets the body's "path".
Reply pathAction(const Request& r, const std::function<Reply(const std::string&)>& op) {
  auto j = decode(r.body);
  if (!j) return fail(j.error());
  auto p = StringField(*j, "path");
  if (!p) return fail(ErrInvalid);
  return op(*p);
}

Reply restore(const Request& r) {
  return pathAction(r, [&](const std::string& p) {
    auto ok = r.b.Restore(p);
    return ok ? empty() : fail(ok.error());
  });
}

Reply allow(const Request& r) {
  return pathAction(r, [&](const std::string& p) {
    auto ok = r.b.Allow(p);
    return ok ? empty() : fail(ok.error());
  });
}

Reply removeCopies(const Request& r) {
  return pathAction(r, [&](const std::string& p) {
    auto n = r.b.Remove(p);
    return n ? jsonReply(200, Json{{"removed", *n}}) : fail(n.error());
  });
}

Reply file(const Request& r) {
  std::string source = QueryValue(r.query, "source");
  std::string path = QueryValue(r.query, "path");
  if ((source != "quarantine" && source != "alert") || path.empty()) return fail(ErrInvalid);
  auto preview = r.b.FilePreview(source, path);
  return preview ? jsonReply(200, ToJson(*preview)) : fail(preview.error());
}

Reply pauseProtection(const Request& r) {
  auto j = decode(r.body);
  if (!j) return fail(j.error());
  auto minutes = IntField(*j, "minutes");
  if (!minutes) return fail(ErrInvalid);
  auto until = r.b.Pause(*minutes);
  return until ? jsonReply(200, Json{{"until", *until}}) : fail(until.error());
}

Reply resume(const Request& r) {
  auto ok = r.b.Resume();
  return ok ? empty() : fail(ok.error());
}

Reply settings(const Request& r) { return jsonReply(200, ToJson(r.b.Settings())); }

Reply patchSettings(const Request& r) {
  auto j = decode(r.body);
  if (!j) return fail(j.error());
  auto patch = SettingsPatchFromJson(*j);
  if (!patch) return fail(ErrInvalid);
  auto saved = r.b.PatchSettings(*patch);
  return saved ? jsonReply(200, ToJson(*saved)) : fail(saved.error());
}

Reply decisions(const Request& r) { return jsonReply(200, ToJson(r.b.OpenDecisions())); }

Reply decide(const Request& r) {
  auto j = decode(r.body);
  if (!j) return fail(j.error());
  auto answer = StringField(*j, "answer");
  // Only the two answers a question offers are ever passed on.
  if (!answer || (*answer != "delete" && *answer != "keep")) return fail(ErrInvalid);
  auto ok = r.b.Decide(r.id, *answer);
  return ok ? empty() : fail(ok.error());
}

Reply seen(const Request& r) {
  auto ok = r.b.SeenDecision(r.id);
  return ok ? empty() : fail(ok.error());
}

Reply uninstall(const Request& r) {
  auto ok = r.b.Uninstall();
  return ok ? empty(202) : fail(ok.error());
}

Reply activity(const Request& r) {
  auto a = r.b.Activity();
  return a ? jsonReply(200, ToJson(*a)) : fail(a.error());
}

Reply events(const Request& r) {
  if (!r.stream) return fail(Error("event stream needs a connection"));
  Reply head;
  head.headers.emplace_back("Content-Type", "text/event-stream");
  head.headers.emplace_back("Cache-Control", "no-cache");
  for (const auto& h : r.versionHeaders) head.headers.push_back(h);
  r.stream(head);
  Reply written;
  written.status = kWritten;
  return written;
}

struct Route {
  const char* method;
  const char* pattern;  // "{id}" matches one non-empty segment
  Handler handle;
};

// In the order of registration.
constexpr Route kRoutes[] = {
    {"GET", "/v1/status", status},
    {"POST", "/v1/scan", scan},
    {"GET", "/v1/alerts", alerts},
    {"POST", "/v1/alerts/ack", ack},
    {"POST", "/v1/alerts/reviewed", reviewed},
    {"GET", "/v1/history", history},
    {"POST", "/v1/history/restore", restore},
    {"POST", "/v1/history/allow", allow},
    {"POST", "/v1/history/remove", removeCopies},
    {"GET", "/v1/file", file},
    {"POST", "/v1/pause", pauseProtection},
    {"POST", "/v1/resume", resume},
    {"GET", "/v1/settings", settings},
    {"PATCH", "/v1/settings", patchSettings},
    {"GET", "/v1/decisions", decisions},
    {"POST", "/v1/decisions/{id}", decide},
    {"POST", "/v1/decisions/{id}/seen", seen},
    {"POST", "/v1/uninstall", uninstall},
    {"GET", "/v1/activity", activity},
    {"GET", "/v1/events", events},
};

// Whether the path's segments fit the route's pattern; id receives the "{id}" segment.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segs,
             std::string* id) {
  if (pattern.size() != segs.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "{id}") {
      auto dec = PercentDecode(segs[i], false);
      if (!dec || dec->empty()) return false;
      *id = *dec;
    } else if (pattern[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

// The router's own replies: no route for the path, or none for the method.
Reply noRoute(std::vector<std::string> allowed) {
  if (allowed.empty()) return plain(404, "404 page not found\n");
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  Reply reply = plain(405, "Method Not Allowed\n");
  reply.headers.emplace_back("Allow", Join(allowed, ", "));
  return reply;
}

}  // namespace

Reply Server::route(const std::string& method, const std::string& target, const BodyReader& body,
                    Streamer* stream) {
  const std::vector<std::pair<std::string, std::string>> versionHeaders = {
      {"X-QuorValith-Version", b_.Version()}, {"X-QuorValith-API", "1"}};
  size_t q = target.find('?');
  const auto segs = split(target.substr(0, q));
  Request req{b_,     q == std::string::npos ? "" : target.substr(q + 1), "", body, versionHeaders,
              nullptr};
  if (stream != nullptr) {
    req.stream = [this, stream](const Reply& head) { streamEvents(stream, head); };
  }

  const Route* match = nullptr;
  std::vector<std::string> allowed;
  for (const auto& r : kRoutes) {
    std::string id;
    if (!matches(split(r.pattern), segs, &id)) continue;
    allowed.emplace_back(r.method);
    if (match == nullptr && method == r.method) {
      match = &r;
      req.id = id;
    }
  }
  Reply reply = match != nullptr ? match->handle(req) : noRoute(std::move(allowed));
  // The version headers go on every reply, the router's own included.
  for (const auto& h : versionHeaders) reply.headers.push_back(h);
  return reply;
}

void Server::streamEvents(Streamer* stream, const Reply& head) {
  auto [queue, cancel] = b_.Events().Subscribe();
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  if (!stream->Head(head)) return;
  auto nextPing = Clock::now() + opts_.ping;
  // Short waits let the stream notice a client that left and the server's shutdown.
  constexpr auto kSlice = std::chrono::milliseconds(200);
  for (;;) {
    if (stopping_) return;
    Event ev;
    auto until = std::min(nextPing, Clock::now() + kSlice);
    switch (queue->Next(&ev, until)) {
      case Queue::Wait::Closed:
        return;
      case Queue::Wait::Event: {
        std::string line;
        try {
          line =
              "data: " + DumpJson(ToJson(ev), JsonStyle{.indent = -1, .escapeHtml = true}) + "\n\n";
        } catch (const std::exception&) {
          continue;  // an event that cannot be written is dropped from this stream only
        }
        if (!stream->Write(line)) return;
        break;
      }
      case Queue::Wait::Timeout:
        if (Clock::now() >= nextPing) {
          if (!stream->Write(": ping\n\n")) return;
          nextPing = Clock::now() + opts_.ping;
        }
        if (stream->Gone()) return;
        break;
    }
  }
}

class Server::ConnWriter : public Server::Streamer {
 public:
  ConnWriter(DeadlineStream& s, std::chrono::milliseconds limit, Conn& conn)
      : s_(s), limit_(limit), conn_(conn) {}
  bool Head(const Reply& head) override {
    if (!conn_.Move(Phase::Working, Phase::Streaming)) return false;
    http::response<http::empty_body> res{http::status::ok, 11};
    for (const auto& [k, v] : head.headers) res.set(k, v);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr{res};
    boost::beast::error_code ec;
    s_.SetDeadline(Clock::now() + limit_);
    http::write_header(s_, sr, ec);
    return !ec;
  }
  // A client that stops reading for the whole limit is given up.
  bool Write(const std::string& piece) override {
    boost::beast::error_code ec;
    s_.SetDeadline(Clock::now() + limit_);
    asio::write(s_, asio::buffer(piece), ec);
    return !ec;
  }
  bool Gone() override {
    pollfd p{s_.Socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  DeadlineStream& s_;
  std::chrono::milliseconds limit_;
  Conn& conn_;
};

namespace {

// Bodies after a reply are read and dropped up to this much.
constexpr size_t kDrainLimit = 64u << 20;

// A reply the server writes itself, before any route, when a request cannot be read.
void writeRaw(DeadlineStream& st, std::string_view reply) {
  boost::system::error_code ec;
  asio::write(st, asio::buffer(reply), ec);
}

// Whether a failed head read is a malformed request (answered 400) rather than a client that
// went away or ran out of time (closed unanswered).
bool malformed(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// After the reply: says that nothing more comes and reads what the client still sends, so
// that a client writing a long body reaches the reply instead of a reset connection.
void drainAndClose(UnixSocket& sock, DeadlineStream& st, std::chrono::milliseconds limit) {
  boost::system::error_code ec;
  sock.shutdown(UnixSocket::shutdown_send, ec);
  st.SetDeadline(Clock::now() + limit);
  char buf[65536];
  size_t dropped = 0;
  while (dropped < kDrainLimit) {
    size_t n = st.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    dropped += n;
  }
}

}  // namespace

void Server::serveConn(Conn* c) {
  UnixSocket sock(*io_);
  boost::system::error_code ec;
  // The socket works on a copy of the descriptor; the original stays open until the
  // thread is joined, so a shutdown at the server's stop never hits a reused number.
  int fd = ::dup(c->fd);
  if (fd < 0) return;
  sock.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Only this user's processes are answered; anyone else is closed on without a word.
  auto uid = PeerUID(c->fd);
  if (!uid || *uid != ::geteuid()) return;

  DeadlineStream st(sock);
  st.SetDeadline(Clock::now() + opts_.headerTimeout);
  boost::beast::flat_buffer buf;
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read_header(st, buf, parser, ec);
  if (ec) {
    if (ec == http::error::header_limit) {
      writeRaw(st,
               "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
               "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    } else if (malformed(ec)) {
      writeRaw(st,
               "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
               "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
    }
    return;
  }
  if (!c->Move(Phase::Reading, Phase::Working)) return;
  auto& req = parser.get();
  const std::string method(req.method_string());
  const std::string target(req.target());
  bool continued = false;
  // The body has its own time limit from the moment the handler first asks for it; while
  // it is awaited the connection counts as waiting and may give way to a new one.
  BodyReader body = [&](size_t limit) -> Result<std::string> {
    if (!c->Move(Phase::Working, Phase::Reading)) return Fail(Error("connection given up"));
    auto back = [&]() -> qv::Status {
      if (!c->Move(Phase::Reading, Phase::Working)) return Fail(Error("connection given up"));
      return {};
    };
    st.SetDeadline(Clock::now() + opts_.bodyTimeout);
    if (!continued && req[http::field::expect] == "100-continue") {
      continued = true;
      boost::system::error_code wec;
      asio::write(st, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), wec);
    }
    std::string out(limit, '\0');
    size_t got = 0;
    while (!parser.is_done() && got < limit) {
      req.body().data = out.data() + got;
      req.body().size = limit - got;
      boost::system::error_code rec;
      http::read(st, buf, parser, rec);
      got = limit - req.body().size;
      if (rec == http::error::need_buffer) continue;
      if (rec) {
        (void)back();
        return Fail(Error(rec.message()));
      }
    }
    if (auto ok = back(); !ok) return Fail(ok.error());
    out.resize(got);
    return out;
  };
  ConnWriter writer(st, opts_.bodyTimeout, *c);
  Reply reply = route(method, target, body, &writer);
  if (reply.status == kWritten) return;
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  res.body() = std::move(reply.body);
  res.keep_alive(false);
  res.prepare_payload();
  st.SetDeadline(Clock::now() + opts_.bodyTimeout);
  http::write(st, res, ec);
  if (ec || !c->Move(Phase::Working, Phase::Draining)) return;
  drainAndClose(sock, st, opts_.bodyTimeout);
}

void Server::reap(bool all) {
  std::list<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

size_t Server::liveConns() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) {
    return !c->done && c->phase.load() != Phase::GaveWay;
  }));
}

bool Server::makeRoom() {
  std::lock_guard lock(mu_);
  // A connection waiting for its request, or the last of a reply, gives way first; then the
  // oldest event stream, whose client comes back. A request at work is never cut.
  for (auto kinds : {std::initializer_list<Phase>{Phase::Reading, Phase::Draining},
                     std::initializer_list<Phase>{Phase::Streaming}}) {
    std::vector<Conn*> waiting;
    for (auto& c : conns_) {
      if (!c->done && std::find(kinds.begin(), kinds.end(), c->phase.load()) != kinds.end()) {
        waiting.push_back(c.get());
      }
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const Conn* a, const Conn* b) { return a->seq < b->seq; });
    for (Conn* c : waiting) {
      // One that started work meanwhile stays.
      for (Phase from : kinds) {
        if (c->Move(from, Phase::GaveWay)) {
          ::shutdown(c->fd, SHUT_RDWR);
          return true;
        }
      }
    }
  }
  return false;
}

void Server::accept(int lfd) {
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  auto conn = std::make_unique<Conn>();
  conn->fd = fd;
  Conn* c = conn.get();
  std::lock_guard lock(mu_);
  c->seq = ++accepted_;
  conns_.push_back(std::move(conn));
  c->thread = std::thread([this, c] {
    serveConn(c);
    c->done = true;
    cv_.notify_all();
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  });
}

qv::Status Server::Serve(Listener listener) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Fail(Error("local API: server closed"));
    serving_ = true;
  }
  const int lfd = listener.Fd();
  for (;;) {
    reap(false);
    // At the limit, a new connection is taken only when an older one can give way; else it
    // waits in the backlog until a connection ends.
    const bool room = opts_.maxConns == 0 || liveConns() < opts_.maxConns;
    pollfd p[3] = {{stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {lfd, POLLIN, 0}};
    int n = ::poll(p, 3, 1000);
    if (stopping_) break;
    if (n <= 0) continue;
    if ((p[1].revents & POLLIN) != 0) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    if ((p[2].revents & POLLIN) == 0) continue;
    if (!room && !makeRoom()) {
      // Everyone is at work: wait for one to end rather than spin on the listener.
      pollfd w[2] = {{stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      (void)::poll(w, 2, 1000);
      continue;
    }
    accept(lfd);
  }
  listener.Close();

  // Requests under way get the grace period; then their connections are closed.
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, grace_, [&] {
      return std::all_of(conns_.begin(), conns_.end(),
                         [](const auto& c) { return c->done.load(); });
    });
    for (auto& c : conns_) {
      if (!c->done) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  reap(true);
  {
    std::lock_guard lock(mu_);
    serving_ = false;
  }
  cv_.notify_all();
  return {};
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  grace_ = grace;
  stopping_ = true;
  uint64_t one = 1;
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
  cv_.wait(lock, [&] { return !serving_; });
}

}  // namespace qv::localapi
