/*
 * Keeps one GitHub connection as JSON, in the system keychain when that works and otherwise in a
 * private file. A save writes to one place and then tries to clear the other; a load looks at both
 * and takes the newer by the time of saving, so a leftover copy does no harm. Keychain calls go
 * through a wrapper that runs each on its own thread and stops waiting after a limit. A failure to
 * start or to answer in time is reported as having no keychain, which leads to the file.
 */
#include "ghauth/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/path.h"

namespace qv::ghauth {

namespace {

constexpr size_t kMaxFile = 1 << 20;  // a connection is a few hundred bytes

// Bounds how long a caller waits, not the call itself: after a timeout the operation goes on in
// its thread and may still take effect.
class TimedRing : public Ring {
 public:
  TimedRing(std::shared_ptr<Ring> inner, std::chrono::milliseconds limit)
      : inner_(std::move(inner)), limit_(limit) {}

  Status Delete(const std::string& service, const std::string& account) override {
    // Captures copies, since the thread may still run when the caller's strings are gone. Success
    // becomes an empty string, so that the three operations can share one kind of mailbox.
    auto r = call([=](Ring& ring) -> Result<std::string> {
      if (auto s = ring.Delete(service, account); !s) return Fail(s.error());
      return "";
    });
    if (!r) return Fail(r.error());
    return {};
  }
  Result<std::string> Get(const std::string& service, const std::string& account) override {
    return call([=](Ring& ring) { return ring.Get(service, account); });
  }
  Status Set(const std::string& service, const std::string& account,
             const std::string& secret) override {
    auto r = call([=](Ring& ring) -> Result<std::string> {
      if (auto s = ring.Set(service, account, secret); !s) return Fail(s.error());
      return "";
    });
    if (!r) return Fail(r.error());
    return {};
  }

 private:
  // A one-place mailbox shared with the call's thread, which may outlive the wait.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::string>> result;
  };

  Result<std::string> call(std::function<Result<std::string>(Ring&)> op) {
    auto slot = std::make_shared<Slot>();
    try {
      // The thread holds the mailbox and the inner ring but not this object, which may therefore
      // be destroyed first. The operation runs before the lock is taken, or the waiting caller
      // could not wake at its limit.
      std::thread([slot, inner = inner_, op = std::move(op)] {
        Result<std::string> r = op(*inner);
        std::lock_guard lock(slot->mu);
        slot->result = std::move(r);
        slot->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return Fail(Error(ErrNoKeychain, fmt::format("{} ({})", ErrNoKeychain.text, e.what())));
    }
    std::unique_lock lock(slot->mu);
    // The condition also covers an answer that came before the wait began, and wake-ups without
    // one.
    if (!slot->cv.wait_for(lock, limit_, [&] { return slot->result.has_value(); })) {
      return Fail(Error(ErrNoKeychain,
                        fmt::format("{} (the keychain did not answer in time; it may be locked)",
                                    ErrNoKeychain.text)));
    }
    return std::move(*slot->result);
  }

  std::shared_ptr<Ring> inner_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<Ring> WithTimeout(std::shared_ptr<Ring> inner, std::chrono::milliseconds limit) {
  return std::make_shared<TimedRing>(std::move(inner), limit);
}

std::string Account() { return github::HostOf(github::PublicWeb); }

std::string encode(const Connection& c) {
  Json j = Json::object();
  j["login"] = c.Login;
  j["client_id"] = c.ClientID;
  // A missing time is written as the zero time, as the format has always had it.
  j["created"] = c.Created ? FormatTime(*c.Created) : "0001-01-01T00:00:00Z";
  j["saved"] = c.Saved ? FormatTime(*c.Saved) : "0001-01-01T00:00:00Z";
  PutToken(j, c.Token);
  return DumpJson(j);
}

// Every failure gives the same text, so nothing of the stored secret gets into an error.
Result<Connection> decode(std::string_view text) {
  const Error damaged{std::string(kDamaged)};
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return Fail(damaged);
  Connection c;
  // Missing or null leaves the field empty; any other type than a string means the text is
  // damaged.
  for (auto [key, into] : {std::pair{"login", &c.Login}, std::pair{"client_id", &c.ClientID}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(damaged);
    *into = it->get<std::string>();
  }
  auto created = ParseTime(*j, "created");
  auto saved = ParseTime(*j, "saved");
  auto token = TokenFromJson(*j);
  // A connection without a key is of no use and counts as damaged.
  if (!created || !saved || !token || token->AccessToken.empty()) return Fail(damaged);
  c.Created = *created;
  c.Saved = *saved;
  c.Token = std::move(*token);
  return c;
}

Result<std::string> Store::Save(Connection c) const {
  c.Saved = Now();
  const std::string text = encode(c);
  // The file goes only after the keychain has the new connection, so a failed attempt still leaves
  // the old one.
  if (Ring->Set(std::string(kService), Account(), text)) {
    ::unlink(Path.c_str());
    return std::string(kKeychain);
  }
  if (auto s = writeFile(text); !s) return Fail(s.error());
  // An older item must not win over the file later.
  (void)Ring->Delete(std::string(kService), Account());
  return std::string(kPrivateFile);
}

// Writes a temporary file beside the target and renames it, so a reader finds either the old
// connection or the whole new one.
Status Store::writeFile(const std::string& text) const {
  if (auto s = MkdirAll(DirName(Path), 0700); !s) return s;
  const std::string tmp = Path + ".tmp";
  // A leftover from an interrupted save; unlink never follows a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove " + tmp, errno));
  // Created with its final mode, so it is at no time readable by others; O_EXCL refuses a name
  // that has reappeared since the unlink.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(SysError("create " + tmp, errno));
  Status wrote = WriteAll(fd.Get(), text, "write " + tmp);
  // Without the sync before the rename, a crash could leave the final name on an empty file.
  if (wrote && ::fsync(fd.Get()) != 0) wrote = Fail(SysError("sync " + tmp, errno));
  // Closed by hand, because the destructor could not report an error from close.
  const int closed = ::close(fd.Release());
  if (!wrote || closed != 0) {
    // Kept now, as the unlink below may change errno.
    const int closeErr = errno;
    ::unlink(tmp.c_str());
    if (!wrote && closed != 0) {
      return Fail(
          Errorf("{}\n{}", wrote.error().Text(), SysError("close " + tmp, closeErr).Text()));
    }
    return wrote ? Fail(SysError("close " + tmp, closeErr)) : wrote;
  }
  if (::rename(tmp.c_str(), Path.c_str()) != 0) {
    const Error e = SysError("rename " + tmp + " " + Path, errno);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  // Makes the rename itself last through a crash. The new file is already in place, so a failure
  // here is not reported.
  UniqueFd dir(::open(DirName(Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) ::fsync(dir.Get());
  return {};
}

// An empty optional means there is no file, which is not an error.
Result<std::optional<std::string>> Store::readFile() const {
  // Without O_NONBLOCK, opening a pipe under this name would wait for a writer.
  UniqueFd fd(::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::optional<std::string>{};
    if (errno == ELOOP) {
      return Fail(Errorf("{} is a symbolic link; the GitHub connection is not read from it", Path));
    }
    return Fail(SysError("open " + Path, errno));
  }
  // Asks the open descriptor, not the path, so the checks apply to the very file that is read.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("stat " + Path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(Errorf(
        "{} is not a regular file of this user; the GitHub connection is not read from it", Path));
  }
  // Mode 0640 is refused because of its group bit; 0600 passes.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return Fail(
        Errorf("{} can be read by other users; remove it and run `quorvalith github connect` again",
               Path));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read " + Path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFile) break;  // too long for a connection: it fails to decode
  }
  return std::optional<std::string>(std::move(text));
}

Result<Loaded> Store::Load() const {
  auto item = Ring->Get(std::string(kService), Account());
  std::optional<Connection> fromItem;
  if (item) {
    // A damaged item ends the load even if there is a file.
    auto c = decode(*item);
    if (!c) return Fail(c.error());
    fromItem = std::move(*c);
  }
  // Read even when the keychain had an item, since the file may be newer. With an item in hand, a
  // file that cannot be read or decoded is passed over.
  auto file = readFile();
  if (!file) {
    if (!fromItem) return Fail(file.error());
  } else if (*file) {
    auto c = decode(**file);
    if (!c) {
      if (fromItem) return Loaded{std::move(*fromItem), std::string(kKeychain)};
      return Fail(c.error());
    }
    // On equal times the keychain wins: an item and a file both saved at 12:00 give the item, a
    // file saved at 12:01 gives the file.
    if (fromItem && !(c->Saved > fromItem->Saved)) {
      return Loaded{std::move(*fromItem), std::string(kKeychain)};
    }
    return Loaded{std::move(*c), std::string(kPrivateFile)};
  }
  if (fromItem) return Loaded{std::move(*fromItem), std::string(kKeychain)};
  // Reached only with no item and no file, so the keychain's error decides between not connected
  // and a real failure.
  if (item.error().Is(ErrNotFound) || item.error().Is(ErrNoKeychain)) {
    return Fail(ErrNotConnected);
  }
  return Fail(Errorf("could not read the system keychain: {}", item.error().Text()));
}

// Touches neither place yet. The limit holds for each operation, so a save that falls back can
// wait twice, for the set and for the delete.
Store Open(const std::string& dataDir) {
  return Store{.Path = JoinPath(dataDir, "github-connection.json"),
               .Ring = WithTimeout(SecretServiceRing(), std::chrono::seconds(10)),
               .Now = [] { return std::chrono::system_clock::now(); }};
}

}  // namespace qv::ghauth
