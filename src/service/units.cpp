#include <fmt/format.h>

#include "base/quote.h"
#include "service/service.h"

namespace qv::service {

namespace {

// Descriptors the guard may hold: the system's default of 1,024 leaves a sweep's threads and
// the local API's connections little room.
constexpr int kOpenFiles = 16384;

Result<std::string> execLine(const std::vector<std::string>& command) {
  std::string line;
  for (const auto& w : command) {
    auto q = SystemdWord(w, true);
    if (!q) return Fail(q.error());
    if (!line.empty()) line += ' ';
    line += *q;
  }
  return line;
}

// A path after "append:" is taken whole; only specifiers need escaping.
Result<std::string> unitPathValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail("control character in " + Quote(s));
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

Result<std::string> environmentLine(const std::string& qvHome) {
  if (qvHome.empty()) return std::string();
  auto v = SystemdWord("QUORVALITH_HOME=" + qvHome, false);
  if (!v) return Fail(v.error());
  return "Environment=" + *v + "\n";
}

}  // namespace

Result<std::string> UserUnit(const std::vector<std::string>& command, const std::string& log,
                             const std::string& qvHome) {
  auto exec = execLine(command);
  if (!exec) return Fail(exec.error());
  auto out = unitPathValue(log);
  if (!out) return Fail(out.error());
  auto env = environmentLine(qvHome);
  if (!env) return Fail(env.error());
  return fmt::format(
      "[Unit]\n"
      "Description=QuorValith guard: malware protection for your projects\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=always\n"
      "RestartSec=30\n"
      "Nice=10\n"
      "IOSchedulingClass=idle\n"
      "LimitNOFILE={}\n"
      "{}"
      "StandardOutput=append:{}\n"
      "StandardError=append:{}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      *exec, kOpenFiles, *env, *out, *out);
}

Result<std::string> SystemUnit(const std::vector<std::string>& command, const std::string& qvHome) {
  auto exec = execLine(command);
  if (!exec) return Fail(exec.error());
  auto env = environmentLine(qvHome);
  if (!env) return Fail(env.error());
  return fmt::format(
      "[Unit]\n"
      "Description=QuorValith guard: malware protection for this computer\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=always\n"
      "RestartSec=30\n"
      "LimitNOFILE={}\n"
      "{}"
      "EnvironmentFile=-{}\n"
      "StandardOutput=journal\n"
      "StandardError=journal\n"
      "NoNewPrivileges=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      *exec, kOpenFiles, *env, kSystemEnvFile);
}

const std::string_view kSystemEnvText =
    "# Environment of the quorvalith guard service, one NAME=value a line.\n"
    "# For example: HTTPS_PROXY=http://proxy.example:3128\n";

std::string WithPathLine(std::string_view text) {
  std::string out(text);
  if (text.find(".local/bin") != std::string_view::npos) return out;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += '\n';
  out += kPathLine;
  out += '\n';
  return out;
}

std::string WithoutPathLine(std::string_view text) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line == kPathLine) {
      if (!kept.empty() && kept.back().empty()) kept.pop_back();
    } else {
      kept.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

}  // namespace qv::service
