#pragma once

// Loopback HTTP and HTTPS servers for network tests (cpp-httplib). They listen on
// 127.0.0.1 only, on a port the system picks. Test binaries that include this link
// PkgConfig::HTTPLIB and OpenSSL::SSL.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/temp_home.h"

namespace qv::testing {

// A self-signed certificate for 127.0.0.1 and localhost with its key, written as PEM
// into a folder. The certificate is its own CA, so a client that trusts CertFile()
// verifies the server; one that does not fails the handshake.
struct SelfSignedCert {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;

  explicit SelfSignedCert(const std::filesystem::path& dir, const std::string& name = "loopback") {
    certFile = dir / (name + "-cert.pem");
    keyFile = dir / (name + "-key.pem");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (key == nullptr || x == nullptr) throw std::runtime_error("certificate: out of memory");
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    FILE* c = std::fopen(certFile.c_str(), "wb");
    FILE* k = std::fopen(keyFile.c_str(), "wb");
    if (c == nullptr || k == nullptr) throw std::runtime_error("certificate: cannot write");
    PEM_write_X509(c, x);
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(c);
    std::fclose(k);
    X509_free(x);
    EVP_PKEY_free(key);
  }
};

// A server on 127.0.0.1 running on its own thread from Start() until the object goes.
// Register handlers on Server() before Start().
class LoopbackServer {
 public:
  // Plain HTTP.
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
  // HTTPS with a fresh self-signed certificate (see CertFile()).
  explicit LoopbackServer(bool tls) {
    if (!tls) {
      server_ = std::make_unique<httplib::Server>();
      return;
    }
    cert_ = std::make_unique<SelfSignedCert>(dir_.Path());
    server_ = std::make_unique<httplib::SSLServer>(cert_->certFile.c_str(), cert_->keyFile.c_str());
    if (!server_->is_valid()) throw std::runtime_error("loopback TLS server is not valid");
  }
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& Server() { return *server_; }

  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by path.
  std::string URL(const std::string& path = "") const {
    return std::string(cert_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The certificate to trust; empty for plain HTTP.
  std::string CertFile() const { return cert_ ? cert_->certFile.string() : ""; }

 private:
  TempDir dir_;
  std::unique_ptr<SelfSignedCert> cert_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace qv::testing
