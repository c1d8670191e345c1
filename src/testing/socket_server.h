#pragma once

// A cpp-httplib server on a Unix socket path, standing in for the guard's local API where a
// test needs replies the real server never gives (silence, broken streams, odd bodies).
// Test binaries that include this link PkgConfig::HTTPLIB.

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace qv::testing {

// Serves on path from Start() until the object goes. The socket's folder is created with
// mode 0700 and the socket made 0600, as the client's owner checks require. Stream
// handlers should end when Stopping() turns true.
class SocketServer {
 public:
  explicit SocketServer(std::string path) : path_(std::move(path)) {
    server_.set_address_family(AF_UNIX);
  }
  ~SocketServer() { Stop(); }
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  httplib::Server& Server() { return server_; }
  const std::string& Path() const { return path_; }
  bool Stopping() const { return stopping_; }

  void Start() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(path_).parent_path();
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    std::error_code ec;
    fs::remove(path_, ec);
    if (!server_.bind_to_port(path_.c_str(), 80)) {
      throw std::runtime_error("socket server: cannot bind " + path_);
    }
    ::chmod(path_.c_str(), 0600);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  std::string path_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace qv::testing
