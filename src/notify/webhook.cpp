#include "base/strings.h"
#include "base/utf8.h"
#include "feedback/feedback.h"
#include "findings/explain.h"
#include "notify/notify.h"

namespace qv::notify {

namespace {

using findings::Finding;

constexpr std::string_view kFence = "```";
constexpr std::string_view kShortened =
    "\n... shortened; the full alert is in alerts.log (quorvalith alerts)";
constexpr size_t kContentLimit = 2000;
constexpr size_t kTextLimit = 40000;
constexpr size_t kWhyLines = 5;
// An error reply's body is read up to this cap for its status; larger ones count as failed.
constexpr int64_t kReplyCap = 16LL * 1024 * 1024;
// Of a successful reply at most this much is read before the exchange is closed.
constexpr size_t kReplyRead = 4096;

size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += static_cast<size_t>(utf8::Decode(s, i).size)) ++n;
  return n;
}

// The first n characters of s.
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += static_cast<size_t>(utf8::Decode(s, i).size);
  return s.substr(0, i);
}

// Every text inside a JSON value, masked; keys and other values stay.
void redactStrings(Json& j, const feedback::Redactor& r) {
  if (j.is_string()) {
    j = r.Text(j.get_ref<const std::string&>());
  } else if (j.is_structured()) {
    for (auto& v : j) redactStrings(v, r);
  }
}

}  // namespace

namespace internal {

std::string shortBlock(std::string_view head, std::string_view text, size_t limit) {
  const size_t headRunes = runes(head);
  if (headRunes + 2 * kFence.size() + runes(text) <= limit) {
    return fmt::format("{}{}{}{}", head, kFence, text, kFence);
  }
  const size_t extra = 2 * kFence.size() + kShortened.size();
  const size_t keep = limit > headRunes + extra ? limit - headRunes - extra : 0;
  return fmt::format("{}{}{}{}{}", head, kFence, firstRunes(text, keep), kShortened, kFence);
}

Json webhookPayload(const std::string& title, const std::string& body,
                    const std::vector<Finding>& batch, std::string_view context,
                    const std::string& host, const std::string& platform) {
  // Command lines, variable values and file excerpts in findings can hold tokens; the
  // host name is sent on purpose, so only secrets are masked.
  const feedback::Redactor secrets;
  const std::string safeTitle = secrets.Text(title);
  std::string message = secrets.Text(body);
  message.push_back('\n');
  Json reasons = Json::array();
  Json list = Json::array();
  std::vector<std::string> whyLines;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Finding& f = batch[i];
    Json r = Json::object();
    r["title"] = f.Title;
    if (!f.Path.empty()) r["path"] = f.Path;
    r["severity"] = findings::String(f.Severity);
    r["why"] = findings::Why(f);
    if (!f.Action.empty()) r["response"] = findings::WhyAction(f);
    redactStrings(r, secrets);
    reasons.push_back(std::move(r));
    Json fj = findings::ToJson(f);
    redactStrings(fj, secrets);
    list.push_back(std::move(fj));
    if (i < kWhyLines) whyLines.push_back("why: " + secrets.Text(reason(f)));
  }
  message += Join(whyLines, "\n");

  const std::string longHead = fmt::format("*{}* on `{}` ({})\n", safeTitle, host, platform);
  const std::string shortHead = fmt::format("**{}** on `{}`\n", safeTitle, host);
  Json j = Json::object();
  j["content"] = shortBlock(shortHead, message, kContentLimit);
  j["context"] = std::string(context);
  j["findings"] = std::move(list);
  j["host"] = host;
  j["platform"] = platform;
  j["reasons"] = std::move(reasons);
  j["text"] = shortBlock(longHead, message, kTextLimit);
  return j;
}

std::string statusLine(long code) {
  static const std::pair<long, const char*> phrases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [c, text] : phrases) {
    if (c == code) return fmt::format("{} {}", code, text);
  }
  return std::to_string(code);
}

}  // namespace internal

Status Notifier::Webhook(const std::string& title, const std::string& body,
                         const std::vector<Finding>& batch, std::string_view context) const {
  const std::string url = Cfg != nullptr ? Cfg->WebhookURL : std::string();
  if (auto ok = CheckURL(url); !ok) return Fail(Errorf("webhook not sent: {}", ok.error().Text()));
  // Messages name only the host: the whole address may carry a token.
  const std::string label = internal::hostLabel(url);

  Json payload = internal::webhookPayload(title, body, batch, context, P.Hostname, P.DisplayName());
  helpers::HttpOptions opt;
  opt.timeout = WebhookLimit;
  opt.sameHostRedirects = true;
  opt.maxBody = kReplyCap;
  helpers::HttpClient client(opt, WebhookTransport);
  helpers::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "quorvalith"}};
  req.body = DumpJson(payload);
  // The client hands only a 2xx reply to the sink: once that is seen, the message was
  // taken, and the rest of the body is not waited for.
  bool accepted = false;
  size_t read = 0;
  req.sink = [&](std::string_view chunk, int64_t) {
    accepted = true;
    read += chunk.size();
    return read < kReplyRead;
  };
  auto resp = client.Do(req);
  if (!resp && accepted) return {};
  if (!resp) {
    if (resp.error().Is(helpers::ErrBadURL)) {
      return Fail("webhook not sent: the address is not a valid URL");
    }
    return Fail(Errorf("webhook not sent: {} could not be reached", label));
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail(
        Errorf("webhook not sent: {} answered {}", label, internal::statusLine(resp->status)));
  }
  return {};
}

}  // namespace qv::notify
