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
}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
  reap(true);
  if (stopFd_ >= 0) ::close(stopFd_);
}

Reply Server::Handle(const std::string& method, const std::string& target,
                     const std::string& body) {
  return Handle(method, target,
                [&body](size_t limit) -> Result<std::string> { return body.substr(0, limit); });
}

Reply Server::Handle(const std::string& method, const std::string& target, const BodyReader& body) {
  return route(method, target, body, nullptr);
}

Reply Server::route(const std::string& method, const std::string& target, const BodyReader& body,
                    Streamer* stream) {
  // The version headers go on every reply, the router's own and the stream's included.
  const std::pair<std::string, std::string> versionHeaders[] = {
      {"X-QuorValith-Version", b_.Version()}, {"X-QuorValith-API", "1"}};
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  auto segs = split(path);

  struct Route {
    const char* method;
    const char* pattern;
    std::function<Reply(const std::string& id)> handle;
  };
  auto pathAction = [&](auto op) {
    return [&, op](const std::string&) -> Reply {
      auto j = decode(body);
      if (!j) return fail(j.error());
      auto p = StringField(*j, "path");
      if (!p) return fail(ErrInvalid);
      return op(*p);
    };
  };
  const Route routes[] = {
      {"GET", "/v1/status", [&](auto&) { return jsonReply(200, ToJson(b_.Status())); }},
      {"POST", "/v1/scan",
       [&](auto&) {
         auto ok = b_.StartScan();
         if (ok) return jsonReply(202, Json{{"started", true}});
         if (ok.error().Is(ErrAlreadyRunning)) {
           return jsonReply(200, Json{{"reason", "already_running"}, {"started", false}});
         }
         return fail(ok.error());
       }},
      {"GET", "/v1/alerts",
       [&](auto&) {
         return jsonReply(200, ToJson(b_.Alerts(AlertsCount(QueryValue(query, "n")))));
       }},
      {"POST", "/v1/alerts/ack",
       [&](auto&) {
         auto j = decode(body);
         if (!j) return fail(j.error());
         auto batch = StringField(*j, "batch");
         if (!batch) return fail(ErrInvalid);
         auto ok = b_.AckAlerts(*batch);
         return ok ? empty() : fail(ok.error());
       }},
      {"POST", "/v1/alerts/reviewed",
       [&](auto&) {
         auto j = decode(body);
         if (!j) return fail(j.error());
         auto req = ReviewRequestFromJson(*j);
         if (!req) return fail(ErrInvalid);
         auto n = b_.MarkReviewed(req->Keys, req->All);
         return n ? jsonReply(200, Json{{"marked", *n}}) : fail(n.error());
       }},
      {"GET", "/v1/history", [&](auto&) { return jsonReply(200, ToJson(b_.History())); }},
      {"POST", "/v1/history/restore", pathAction([&](const std::string& p) {
         auto ok = b_.Restore(p);
         return ok ? empty() : fail(ok.error());
       })},
      {"POST", "/v1/history/allow", pathAction([&](const std::string& p) {
         auto ok = b_.Allow(p);
         return ok ? empty() : fail(ok.error());
       })},
      {"POST", "/v1/history/remove", pathAction([&](const std::string& p) {
         auto n = b_.Remove(p);
         return n ? jsonReply(200, Json{{"removed", *n}}) : fail(n.error());
       })},
      {"GET", "/v1/file",
       [&](auto&) {
         std::string source = QueryValue(query, "source");
         std::string file = QueryValue(query, "path");
         if ((source != "quarantine" && source != "alert") || file.empty()) {
           return fail(ErrInvalid);
         }
         auto preview = b_.FilePreview(source, file);
         return preview ? jsonReply(200, ToJson(*preview)) : fail(preview.error());
       }},
      {"POST", "/v1/pause",
       [&](auto&) {
         auto j = decode(body);
         if (!j) return fail(j.error());
         auto minutes = IntField(*j, "minutes");
         if (!minutes) return fail(ErrInvalid);
         auto until = b_.Pause(*minutes);
         return until ? jsonReply(200, Json{{"until", *until}}) : fail(until.error());
       }},
      {"POST", "/v1/resume",
       [&](auto&) {
         auto ok = b_.Resume();
         return ok ? empty() : fail(ok.error());
       }},
      {"GET", "/v1/settings", [&](auto&) { return jsonReply(200, ToJson(b_.Settings())); }},
      {"PATCH", "/v1/settings",
       [&](auto&) {
         auto j = decode(body);
         if (!j) return fail(j.error());
         auto patch = SettingsPatchFromJson(*j);
         if (!patch) return fail(ErrInvalid);
         auto saved = b_.PatchSettings(*patch);
         return saved ? jsonReply(200, ToJson(*saved)) : fail(saved.error());
       }},
      {"GET", "/v1/decisions", [&](auto&) { return jsonReply(200, ToJson(b_.OpenDecisions())); }},
      {"POST", "/v1/decisions/{id}",
       [&](const std::string& id) {
         auto j = decode(body);
         if (!j) return fail(j.error());
         auto answer = StringField(*j, "answer");
         // Only the two answers a question offers are ever passed on.
         if (!answer || (*answer != "delete" && *answer != "keep")) return fail(ErrInvalid);
         auto ok = b_.Decide(id, *answer);
         return ok ? empty() : fail(ok.error());
       }},
      {"POST", "/v1/decisions/{id}/seen",
       [&](const std::string& id) {
         auto ok = b_.SeenDecision(id);
         return ok ? empty() : fail(ok.error());
       }},
      {"POST", "/v1/uninstall",
       [&](auto&) {
         auto ok = b_.Uninstall();
         return ok ? empty(202) : fail(ok.error());
       }},
      {"GET", "/v1/activity",
       [&](auto&) {
         auto a = b_.Activity();
         return a ? jsonReply(200, ToJson(*a)) : fail(a.error());
       }},
      {"GET", "/v1/events",
       [&](auto&) {
         if (stream == nullptr) return fail(Error("event stream needs a connection"));
         Reply head;
         head.headers.emplace_back("Content-Type", "text/event-stream");
         head.headers.emplace_back("Cache-Control", "no-cache");
         for (const auto& h : versionHeaders) head.headers.push_back(h);
         streamEvents(stream, head);
         Reply written;
         written.status = kWritten;
         return written;
       }},
  };

  std::vector<std::string> allowed;
  const Route* match = nullptr;
  std::string id;
  for (const auto& r : routes) {
    auto pat = split(r.pattern);
    if (pat.size() != segs.size()) continue;
    bool ok = true;
    std::string seg;
    for (size_t i = 0; i < pat.size() && ok; ++i) {
      if (pat[i] == "{id}") {
        auto dec = PercentDecode(segs[i], false);
        ok = dec && !dec->empty();
        if (ok) seg = *dec;
      } else {
        ok = pat[i] == segs[i];
      }
    }
    if (!ok) continue;
    allowed.emplace_back(r.method);
    if (match == nullptr && method == r.method) {
      match = &r;
      id = seg;
    }
  }

  Reply reply;
  if (match != nullptr) {
    reply = match->handle(id);
  } else if (!allowed.empty()) {
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    reply = plain(405, "Method Not Allowed\n");
    reply.headers.emplace_back("Allow", Join(allowed, ", "));
  } else {
    reply = plain(404, "404 page not found\n");
  }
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
  explicit ConnWriter(DeadlineStream& s) : s_(s) {}
  bool Head(const Reply& head) override {
    http::response<http::empty_body> res{http::status::ok, 11};
    for (const auto& [k, v] : head.headers) res.set(k, v);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr{res};
    boost::beast::error_code ec;
    http::write_header(s_, sr, ec);
    return !ec;
  }
  bool Write(const std::string& piece) override {
    boost::beast::error_code ec;
    asio::write(s_, asio::buffer(piece), ec);
    return !ec;
  }
  bool Gone() override {
    pollfd p{s_.Socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  DeadlineStream& s_;
};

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
      std::string r =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
      asio::write(st, asio::buffer(r), ec);
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      std::string r =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
      asio::write(st, asio::buffer(r), ec);
    }
    return;
  }
  st.SetDeadline(std::nullopt);
  auto& req = parser.get();
  const std::string method(req.method_string());
  const std::string target(req.target());
  bool continued = false;
  BodyReader body = [&](size_t limit) -> Result<std::string> {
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
      if (rec) return Fail(Error(rec.message()));
    }
    out.resize(got);
    return out;
  };
  ConnWriter writer(st);
  Reply reply = route(method, target, body, &writer);
  if (reply.status == kWritten) return;
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  res.body() = std::move(reply.body);
  res.keep_alive(false);
  res.prepare_payload();
  http::write(st, res, ec);
  sock.shutdown(UnixSocket::shutdown_send, ec);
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

qv::Status Server::Serve(Listener listener) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Fail(Error("local API: server closed"));
    serving_ = true;
  }
  const int lfd = listener.Fd();
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int n = ::poll(p, 2, 1000);
    if (stopping_) break;
    reap(false);
    if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    Conn* c = conn.get();
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(conn));
    c->thread = std::thread([this, c] {
      serveConn(c);
      c->done = true;
      cv_.notify_all();
    });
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
