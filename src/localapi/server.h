#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "localapi/errors.h"
#include "localapi/hub.h"
#include "localapi/records.h"
#include "localapi/transport.h"

namespace boost::asio {
class io_context;
}

namespace qv::localapi {

// Backend is what the server calls, one operation per request; the guard implements it.
// Every operation may be called from many connections at once.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual qv::Status AckAlerts(const std::string& batch) = 0;
  virtual Result<localapi::Activity> Activity() = 0;
  virtual std::vector<Alert> Alerts(int n) = 0;
  virtual qv::Status Allow(const std::string& original) = 0;
  virtual qv::Status Decide(const std::string& id, const std::string& answer) = 0;
  virtual Hub& Events() = 0;
  virtual Result<localapi::FilePreview> FilePreview(const std::string& source,
                                                    const std::string& path) = 0;
  virtual std::vector<HistoryEntry> History() = 0;
  virtual Result<int> MarkReviewed(const std::vector<std::string>& keys, bool all) = 0;
  virtual std::vector<Decision> OpenDecisions() = 0;
  virtual Result<localapi::Settings> PatchSettings(const SettingsPatch& patch) = 0;
  // The end of the pause as Unix seconds.
  virtual Result<int64_t> Pause(int64_t minutes) = 0;
  virtual Result<int> Remove(const std::string& original) = 0;
  virtual qv::Status Restore(const std::string& original) = 0;
  virtual qv::Status Resume() = 0;
  virtual qv::Status SeenDecision(const std::string& id) = 0;
  virtual localapi::Settings Settings() = 0;
  virtual qv::Status StartScan() = 0;
  virtual localapi::Status Status() = 0;
  virtual qv::Status Uninstall() = 0;
  virtual std::string Version() = 0;
};

// One reply as the handlers build it.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;
};

// Reads up to limit bytes of the request body; fewer when the body ends first.
using BodyReader = std::function<Result<std::string>(size_t limit)>;

// Bodies are read only this far; a JSON value must end within it.
inline constexpr size_t kMaxRequestBody = 65536;

struct ServerOptions {
  // An idle connection must have sent its request head within this time.
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds ping{15000};
  // The request body must arrive, and every write of the reply or of an event stream must
  // go out, within this time; after the reply the rest of a body is read and dropped for at
  // most this long, so that a client still sending it gets the reply.
  std::chrono::milliseconds bodyTimeout{10000};
  // Connections served at once, a thread and two descriptors each. At the limit a new
  // connection replaces the oldest one still waiting for its request (else the oldest event
  // stream); when every one is at work, new ones wait in the listener's backlog.
  size_t maxConns = 64;
};

// Server answers the local API's routes over a Backend, one request per connection, each
// connection on a thread of its own. It keeps no state besides the backend.
class Server {
 public:
  explicit Server(Backend& backend, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Shutdown. Connections from another user are closed unanswered.
  qv::Status Serve(Listener listener);
  // Stops accepting, ends event streams, gives running requests the grace period, then
  // closes what is left and waits for every connection's thread.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // One request through the version headers and the route table, without a connection;
  // the event stream needs a connection and answers 500 here.
  Reply Handle(const std::string& method, const std::string& target, const BodyReader& body);
  Reply Handle(const std::string& method, const std::string& target, const std::string& body = "");

 private:
  // What a connection is doing: only the waiting kinds may give way at the limit, and a
  // connection changes phase only from the one it is known to be in, so one that gave way
  // never starts work.
  enum class Phase { Reading, Working, Streaming, Draining, GaveWay };
  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<Phase> phase{Phase::Reading};
    uint64_t seq = 0;  // order of acceptance
    bool Move(Phase from, Phase to) { return phase.compare_exchange_strong(from, to); }
  };
  class Streamer;
  class ConnWriter;

  Reply route(const std::string& method, const std::string& target, const BodyReader& body,
              Streamer* stream);
  void streamEvents(Streamer* stream, const Reply& head);
  void serveConn(Conn* c);
  void reap(bool all);
  // At the connection limit: ends the connection that may best give way; false when none may.
  bool makeRoom();
  size_t liveConns();
  void accept(int lfd);

  Backend& b_;
  ServerOptions opts_;
  std::atomic<bool> stopping_{false};
  int stopFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::unique_ptr<Conn>> conns_;
  bool serving_ = false;
  std::chrono::milliseconds grace_{2000};
  uint64_t accepted_ = 0;  // under mu_
  int wakeFd_ = -1;        // written when a connection ends, so a full server accepts again
  // Executor for the connections' sockets; only their synchronous calls are used.
  std::unique_ptr<boost::asio::io_context> io_;
};

// Factory in the style of the rest of the program.
inline std::unique_ptr<Server> NewServer(Backend& backend, ServerOptions opts = {}) {
  return std::make_unique<Server>(backend, opts);
}

// Query helpers, exposed for tests: the first value of key in a raw query ("" when
// absent), with %XX and "+" decoded; and the decimal reading of the alerts count.
std::string QueryValue(std::string_view query, std::string_view key);
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);
int AlertsCount(std::string_view raw);

}  // namespace qv::localapi
