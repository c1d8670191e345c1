/*
 * Sends requests to the guard as HTTP over a Unix socket, one fresh connection per request, and
 * turns each reply into a record, a number, a plain success or an error. The route methods build a
 * path and a JSON body and hand them to send, which runs open, readBody and decodeError under a
 * single deadline. Events shares open, but then moves the connection to a StreamQueue, whose
 * thread keeps reading the body and pushes parsed events to the consumer. Stop requests reach a
 * blocked socket through the callback held in Conn. The remembered version is the state that
 * requests share, and a mutex guards it.
 */
#include "localapi/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <limits>
#include <thread>

#include "base/url.h"
#include "localapi/readers.h"
#include "localapi/stream.h"
#include "localapi/transport.h"

namespace qv::localapi {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// The guard ignores the host; it only makes the request well-formed.
constexpr const char* kHost = "quorvalith-guard";

// The stop request is checked first because the stop callback shuts the socket down, and the read
// or write then fails with an ordinary socket error that says nothing of a cancel.
Error transportError(const boost::system::error_code& ec, const Context& ctx) {
  if (ctx.Token().stop_requested()) return Wrap("local API", Error(ErrCanceled));
  if (ec == boost::beast::error::timeout) {
    return Error(ErrDeadlineExceeded, "local API: time limit reached");
  }
  return Error(fmt::format("local API: {}", ec.message()));
}

// Sockets only need an executor for their synchronous calls; one context serves every
// client, which spares each request setting up a reactor of its own.
asio::io_context& ioContext() {
  static asio::io_context io;
  return io;
}

// An empty value means no limit, so it loses to any real time; two empty values stay empty.
std::optional<SteadyTime> earlier(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// One connection to the guard, from the dial to the reply's header. A stop request of the
// context shuts the socket down, so a read or write blocked on it returns at once.
struct Conn {
  UnixSocket sock{ioContext()};
  // Bytes that arrive beyond the header stay here, so every later read of the body must use this
  // same buffer with the same parser.
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // The callback knows the socket only by its descriptor number. It must be gone before the close,
  // or a late stop could shut down an unrelated descriptor that was given the same number.
  // Destroying it also waits for a callback already running on another thread.
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop;

  ~Conn() { onStop.reset(); }  // before the socket closes

  int Status() const { return static_cast<int>(parser.get().result_int()); }
  // The view points into the parser and lives no longer than the Conn. A missing header gives an
  // empty view.
  std::string_view Header(std::string_view name) const {
    auto v = parser.get()[boost::beast::string_view(name.data(), name.size())];
    return {v.data(), v.size()};
  }
};

http::request<http::string_body> makeRequest(const std::string& method, const std::string& path,
                                             const Json* body) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(path);
  req.set(http::field::host, kHost);
  if (body != nullptr) {
    req.set(http::field::content_type, "application/json");
    req.body() = DumpJson(*body);
  }
  req.keep_alive(false);
  // Has to follow the body, since it derives the length header from it.
  req.prepare_payload();
  return req;
}

// Dials, writes req and reads the reply's header, all before deadline.
Result<std::unique_ptr<Conn>> open(const std::string& home, const Context& ctx,
                                   std::optional<SteadyTime> deadline,
                                   http::request<http::string_body>& req) {
  // A context that has already ended fails here, before anything is dialled or written.
  if (ctx.Done()) return Fail(Wrap("local API", ctx.Reason()));
  auto fd = Dial(home, deadline);
  if (!fd) return Fail(fd.error());
  auto c = std::make_unique<Conn>();
  boost::system::error_code ec;
  c->sock.assign(asio::local::stream_protocol(), *fd, ec);
  // The socket takes ownership only when assign succeeds; until then the descriptor has to be
  // closed by hand.
  if (ec) {
    ::close(*fd);
    return Fail(transportError(ec, ctx));
  }
  const int raw = *fd;
  // If the stop came after the check above, constructing the callback runs it at once, so the
  // write below fails instead of the stop being missed. It shuts down rather than closes, which
  // leaves the descriptor to its owner, the socket.
  c->onStop = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.Token(), std::function<void()>([raw] { ::shutdown(raw, SHUT_RDWR); }));
  DeadlineStream st(c->sock);
  st.SetDeadline(deadline);
  http::write(st, req, ec);
  if (ec) return Fail(transportError(ec, ctx));
  c->parser.header_limit(1 << 20);
  // Bodies are capped by reading piece by piece, so no length is refused up front.
  c->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Stops at the end of the header, so the caller can choose a body limit by status or hand the
  // body to the stream reader.
  http::read_header(st, c->buf, c->parser, ec);
  if (ec) return Fail(transportError(ec, ctx));
  return c;
}

// Reads the body up to limit bytes; tooLong when there was more.
boost::system::error_code readBody(Conn& c, std::optional<SteadyTime> deadline, size_t limit,
                                   bool* tooLong) {
  DeadlineStream st(c.sock);
  st.SetDeadline(deadline);
  boost::system::error_code ec;
  // The size is checked after each piece, so the body may end up a little over the limit and
  // callers cut it themselves. A body of exactly limit bytes is not too long.
  while (!c.parser.is_done()) {
    http::read_some(st, c.buf, c.parser, ec);
    if (ec) break;
    if (c.parser.get().body().size() > limit) {
      *tooLong = true;
      break;
    }
  }
  return ec;
}

// Accepts whole numbers that fit int64_t: 5.0 is refused as a float, and 9223372036854775808, one
// above the maximum, is refused instead of wrapping to a negative number. Each failure gives the
// same text.
Result<int64_t> intField(const Json& j, const char* key) {
  if (!j.is_object()) return Fail(Errorf("local API: reply without \"{}\"", key));
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) {
    return Fail(Errorf("local API: reply without \"{}\"", key));
  }
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(Errorf("local API: reply without \"{}\"", key));
  }
  return it->get<int64_t>();
}

// A running event stream: the queue with its reader thread and the connection it reads.
class StreamQueue final : public EventQueue {
 public:
  explicit StreamQueue(const Context& ctx) : scope_(ctx) {}
  ~StreamQueue() override {
    // Cancel has to come before join: the reader may be blocked in a socket read or in Push on a
    // full queue, and the cancel ends both waits. If Events failed before Start, there is no
    // thread to join.
    scope_.Cancel();
    if (reader_.joinable()) reader_.join();
  }

  Context Ctx() const { return scope_.Get(); }
  void Start(std::unique_ptr<Conn> c, std::chrono::milliseconds idle) {
    // The thread uses this without owning it, which holds because the destructor joins. Call it
    // once per queue: assigning to a thread that is still joinable ends the program.
    reader_ = std::thread([this, c = std::move(c), idle]() mutable { read(std::move(c), idle); });
  }

 private:
  void read(std::unique_ptr<Conn> c, std::chrono::milliseconds idle);

  CancelScope scope_;
  std::thread reader_;
};

// Alternates between reading one piece of the body and pushing the complete lines it held. An
// unfinished line waits in the splitter for the next piece.
void StreamQueue::read(std::unique_ptr<Conn> c, std::chrono::milliseconds idle) {
  const Context ctx = scope_.Get();
  LineSplitter lines;
  auto idleEnd = Clock::now() + idle;
  DeadlineStream st(c->sock);
  Clock::time_point lastArrival{};
  bool fast = false;
  bool stop = false;
  while (!stop) {
    boost::system::error_code ec;
    if (!c->parser.is_done()) {
      // Under a fast stream, a short pause lets the next events gather in the socket, so one
      // wake-up reads several.
      if (fast) (void)ctx.Wait(kEventSettle);
      // Worked out anew on each pass because complete lines move idleEnd. Bytes that do not finish
      // a line leave it where it was.
      st.SetDeadline(earlier(ctx.Deadline(), idleEnd));
      http::read_some(st, c->buf, c->parser, ec);
      const auto now = Clock::now();
      // The gap includes the pause itself, so a read after a full pause turns fast off again and
      // the next read goes without one.
      fast = now - lastArrival < kEventSettle;
      lastArrival = now;
      std::string& body = c->parser.get().body();
      lines.Feed(body);
      // Emptied after each piece; otherwise old bytes would be fed again and a long stream would
      // grow in memory.
      body.clear();
    }
    // Runs even when the read has failed, so complete lines already received are delivered before
    // the loop ends.
    while (auto line = lines.Next()) {
      idleEnd = Clock::now() + idle;
      auto ev = ParseEventLine(*line);
      // A line that is no event is skipped. Push fails when the queue stays full until idleEnd,
      // when the context ends or when the queue is closed, and each of these ends the stream.
      if (ev && !Push(std::move(*ev), ctx.WithDeadline(idleEnd))) {
        stop = true;
        break;
      }
    }
    if (ec || lines.TooLong() || c->parser.is_done() || ctx.Done()) stop = true;
  }
  ::shutdown(c->sock.native_handle(), SHUT_RDWR);
  // Frees the connection and its stop callback first, so a consumer that sees the queue closed
  // finds the connection gone, and the cancel below has no socket left to shut down.
  c.reset();
  Close();
  scope_.Cancel();
}

}  // namespace

// The match is exact: "delete" gives 10 s, while "keep", "Delete" and an empty answer give 75 s.
std::chrono::seconds DecideLimit(std::string_view answer) {
  return answer == "delete" ? kQuickLimit : kConfirmLimit;
}

// An id with a slash must stay one segment: "a b/c" becomes "a%20b%2Fc".
std::string DecidePath(std::string_view id) { return "/v1/decisions/" + PathEscape(id); }

std::string SeenDecisionPath(std::string_view id) { return DecidePath(id) + "/seen"; }

std::string FilePreviewPath(std::string_view source, std::string_view path) {
  return "/v1/file?path=" + QueryEscape(path) + "&source=" + QueryEscape(source);
}

Error decodeError(int status, std::string_view body) {
  // Events passes the body uncut, so the limit is applied here as well. JSON that no longer parses
  // after the cut counts as a reply without a code.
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
  // A known code decides alone, whatever the status. An unknown one keeps both: 503 with "network"
  // reads "guard error (503): network".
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

// A reply without the header keeps the version noted earlier.
void Client::noteVersion(std::string_view header) {
  if (header.empty()) return;
  std::lock_guard lock(mu_);
  version_ = std::string(header);
}

qv::Status Client::send(const Context& ctx, std::chrono::milliseconds limit,
                        const std::string& method, const std::string& path, const Json* request,
                        Json* result) {
  // One deadline covers the dial, the write, the header and the body together, not each step anew.
  const Context c = ctx.WithTimeout(limit);
  auto req = makeRequest(method, path, request);
  auto conn = open(home_, c, c.Deadline(), req);
  if (!conn) return Fail(conn.error());
  Conn& cn = **conn;
  // Noted before the status is judged, so error replies update the version too.
  noteVersion(cn.Header("X-QuorValith-Version"));
  const int status = cn.Status();
  const size_t bodyLimit =
      status > 299 ? kMaxErrorBody : (result != nullptr ? kMaxResultBody : kMaxDiscardBody);
  bool tooLong = false;
  auto ec = readBody(cn, c.Deadline(), bodyLimit, &tooLong);
  std::string_view body = cn.parser.get().body();
  body = body.substr(0, bodyLimit);

  // The order of these checks matters. An error status wins over a failed body read, and a caller
  // without a result has its answer from the header alone, so a body that breaks off does not turn
  // a success into an error.
  if (status > 299) return Fail(decodeError(status, body));
  if (result == nullptr) return {};  // the rest of a long body is simply left unread
  if (tooLong) return Fail(Error("unexpected end of JSON input"));
  // A plain end of stream is left to the parser, which rejects text that is incomplete. The
  // caller's result is written only after a successful parse.
  if (ec && ec != http::error::end_of_stream) return Fail(transportError(ec, c));
  auto j = ParseJson(body);
  if (!j) return Fail(j.error());
  *result = std::move(*j);
  return {};
}

// The reply is passed on as a mutable reference, so a reader may move it out instead of copying.
template <typename T, typename F>
Result<T> Client::get(const Context& ctx, const std::string& path, F read) {
  Json reply;
  if (auto ok = send(ctx, kQuickLimit, "GET", path, nullptr, &reply); !ok) {
    return Fail(ok.error());
  }
  return read(reply);
}

// The record built by StatusFromJson serves only as a check of kinds; the original JSON is
// returned, with its unknown keys. A null reply stands for a default status.
Result<Json> Client::Status(const Context& ctx) {
  return get<Json>(ctx, "/v1/status", [](Json& j) -> Result<Json> {
    if (j.is_null()) return ToJson(localapi::Status{});
    if (auto ok = StatusFromJson(j); !ok) return Fail(ok.error());
    return std::move(j);
  });
}

Result<bool> Client::Scan(const Context& ctx) {
  Json body = Json::object();
  Json reply;
  if (auto ok = send(ctx, kQuickLimit, "POST", "/v1/scan", &body, &reply); !ok) {
    return Fail(ok.error());
  }
  if (!reply.is_object()) return Fail(Error("local API: reply without \"started\""));
  auto it = reply.find("started");
  // A missing or null "started" means no pass began; a value of another kind is an error.
  if (it == reply.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Fail(JsonKindError("started", "bool", *it));
  return it->get<bool>();
}

Result<std::vector<Alert>> Client::Alerts(const Context& ctx, int n) {
  return get<std::vector<Alert>>(ctx, "/v1/alerts?n=" + std::to_string(n), AlertsFromJson);
}

Result<std::vector<HistoryEntry>> Client::History(const Context& ctx) {
  return get<std::vector<HistoryEntry>>(ctx, "/v1/history", HistoryFromJson);
}

Result<std::vector<Decision>> Client::OpenDecisions(const Context& ctx) {
  return get<std::vector<Decision>>(ctx, "/v1/decisions", DecisionsFromJson);
}

// Passes no result, so the status alone decides; a refusal by the user arrives as ErrDeclined
// through decodeError.
qv::Status Client::Restore(const Context& ctx, const std::string& path) {
  Json body{{"path", path}};
  return send(ctx, kConfirmLimit, "POST", "/v1/history/restore", &body, nullptr);
}

qv::Status Client::Allow(const Context& ctx, const std::string& path) {
  Json body{{"path", path}};
  return send(ctx, kConfirmLimit, "POST", "/v1/history/allow", &body, nullptr);
}

Result<int> Client::Remove(const Context& ctx, const std::string& path) {
  Json body{{"path", path}};
  Json reply;
  if (auto ok = send(ctx, kQuickLimit, "POST", "/v1/history/remove", &body, &reply); !ok) {
    return Fail(ok.error());
  }
  auto n = intField(reply, "removed");
  if (!n) return Fail(n.error());
  return static_cast<int>(*n);
}

Result<localapi::FilePreview> Client::FilePreview(const Context& ctx, const std::string& source,
                                                  const std::string& path) {
  return get<localapi::FilePreview>(ctx, FilePreviewPath(source, path), FilePreviewFromJson);
}

Result<localapi::Activity> Client::Activity(const Context& ctx) {
  return get<localapi::Activity>(ctx, "/v1/activity", ActivityFromJson);
}

Result<std::chrono::sys_seconds> Client::Pause(const Context& ctx, int minutes) {
  Json body{{"minutes", minutes}};
  Json reply;
  if (auto ok = send(ctx, kConfirmLimit, "POST", "/v1/pause", &body, &reply); !ok) {
    return Fail(ok.error());
  }
  auto until = intField(reply, "until");
  if (!until) return Fail(until.error());
  // The reply counts seconds since the Unix epoch, for example 1700000000.
  return std::chrono::sys_seconds(std::chrono::seconds(*until));
}

qv::Status Client::Resume(const Context& ctx) {
  Json body = Json::object();
  return send(ctx, kQuickLimit, "POST", "/v1/resume", &body, nullptr);
}

Result<localapi::Settings> Client::Settings(const Context& ctx) {
  return get<localapi::Settings>(ctx, "/v1/settings", SettingsFromJson);
}

Result<localapi::Settings> Client::PatchSettings(const Context& ctx, const SettingsPatch& patch) {
  Json body = ToJson(patch);
  Json reply;
  if (auto ok = send(ctx, kConfirmLimit, "PATCH", "/v1/settings", &body, &reply); !ok) {
    return Fail(ok.error());
  }
  // Returns the settings found in the reply, not the patch that was sent.
  return SettingsFromJson(reply);
}

qv::Status Client::Decide(const Context& ctx, const std::string& id, const std::string& answer) {
  Json body{{"answer", answer}};
  return send(ctx, DecideLimit(answer), "POST", DecidePath(id), &body, nullptr);
}

qv::Status Client::SeenDecision(const Context& ctx, const std::string& id) {
  Json body = Json::object();
  return send(ctx, kQuickLimit, "POST", SeenDecisionPath(id), &body, nullptr);
}

qv::Status Client::AckAlerts(const Context& ctx, const std::string& batch) {
  Json body{{"batch", batch}};
  return send(ctx, kQuickLimit, "POST", "/v1/alerts/ack", &body, nullptr);
}

qv::Status Client::Uninstall(const Context& ctx) {
  Json body = Json::object();
  return send(ctx, kConfirmLimit, "POST", "/v1/uninstall", &body, nullptr);
}

Result<int> Client::MarkReviewed(const Context& ctx, const std::vector<std::string>& keys,
                                 bool all) {
  ReviewRequest r{keys, all};
  Json body = ToJson(r);
  Json reply;
  if (auto ok = send(ctx, kQuickLimit, "POST", "/v1/alerts/reviewed", &body, &reply); !ok) {
    return Fail(ok.error());
  }
  auto n = intField(reply, "marked");
  if (!n) return Fail(n.error());
  return static_cast<int>(*n);
}

Result<std::shared_ptr<EventQueue>> Client::Events(const Context& ctx,
                                                   std::chrono::milliseconds idle) {
  // Created before the dial so that its scope already governs the opening. If that fails, the
  // queue goes away without ever having had a thread.
  auto q = std::make_shared<StreamQueue>(ctx);
  const Context c = q->Ctx();
  auto req = makeRequest("GET", "/v1/events", nullptr);
  req.set(http::field::accept, "text/event-stream");
  // Until the reply's header is in, the idle limit bounds the wait as well.
  const auto opening = earlier(c.Deadline(), Clock::now() + idle);
  auto conn = open(home_, c, opening, req);
  if (!conn) return Fail(conn.error());
  noteVersion((*conn)->Header("X-QuorValith-Version"));
  const int status = (*conn)->Status();
  // Stricter than send, which takes any status up to 299: here a 204 would be an error as well.
  // The result of readBody is ignored because decodeError copes with a partial body.
  if (status != 200) {
    bool tooLong = false;
    readBody(**conn, opening, kMaxErrorBody, &tooLong);
    return Fail(decodeError(status, (*conn)->parser.get().body()));
  }
  q->Start(std::move(*conn), idle);
  // The thread holds no reference to the queue, so dropping the last pointer runs the destructor
  // and ends the stream.
  return std::shared_ptr<EventQueue>(std::move(q));
}

}  // namespace qv::localapi
