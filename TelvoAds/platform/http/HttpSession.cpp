#include <TelvoAds/platform/http/HttpSession.h>

#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/http/CurlHandles.h>
#include <TelvoAds/platform/http/SessionCore.h>

#include <optional>
#include <string_view>

namespace telvo::platform {
namespace {

// Stand-in for the shared compact JSON writer of foundation/JsonWriter.h until it lands: compact output, text as
// UTF-8, "/" written as "\/"; nothing when a text is not valid UTF-8.
std::optional<std::string> jsonCompactString(const nlohmann::json& value) {
  std::string compact;
  try {
    compact = value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  std::string escaped;
  escaped.reserve(compact.size());
  for (char c : compact) {
    // A slash can only stand inside a string in JSON text.
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

bool isValidURL(const std::string& url) {
  if (url.find('\0') != std::string::npos) return false;
  detail::ensureCurlGlobalInit();
  detail::CurlUrl handle(curl_url());
  if (handle == nullptr || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  const auto part = [&handle](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  return scheme && (*scheme == "https" || *scheme == "http") && host && !host->empty();
}

bool isTokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isValidHeader(const HttpHeader& header) {
  if (header.name.empty()) return false;
  for (char c : header.name) {
    if (!isTokenCharacter(c)) return false;
  }
  // A line break would start a header, or a request, of its own.
  return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

std::shared_ptr<HttpSession> HttpSession::create(SessionConfiguration configuration,
                                                 std::shared_ptr<DispatchQueue> rootQueue,
                                                 std::shared_ptr<DispatchQueue> requestQueue,
                                                 std::shared_ptr<DispatchQueue> serializationQueue,
                                                 std::shared_ptr<RequestInterceptor> interceptor) {
  if (rootQueue == nullptr) rootQueue = DispatchQueue::makeSerial("telvo.http.root");
  if (requestQueue == nullptr) requestQueue = DispatchQueue::makeSerial("telvo.http.request");
  if (serializationQueue == nullptr) serializationQueue = requestQueue;
  auto core = std::make_shared<detail::SessionCore>(std::move(configuration), std::move(rootQueue),
                                                    std::move(requestQueue), std::move(serializationQueue),
                                                    std::move(interceptor));
  auto session = std::make_shared<HttpSession>(Private{}, core);
  core->setOwner(session);
  return session;
}

HttpSession::HttpSession(Private, std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

HttpSession::~HttpSession() { core_->invalidate(); }

DataRequest HttpSession::request(std::string url, HttpMethod method, HttpParameters parameters, HttpHeaders headers) {
  const auto failed = [this](HttpError::Kind kind, std::string detail) {
    return DataRequest(core_, core_->requestQueue(), std::nullopt, HttpError(kind, 0, 0, std::move(detail)));
  };
  if (!isValidURL(url)) return failed(HttpError::Kind::invalidURL, url);
  for (const HttpHeader& header : headers) {
    if (!isValidHeader(header)) return failed(HttpError::Kind::invalidHeader, header.name);
  }
  nlohmann::json object = nlohmann::json::object();
  for (auto& [name, value] : parameters) object[name] = std::move(value);
  std::optional<std::string> body = jsonCompactString(object);
  if (!body) return failed(HttpError::Kind::encodingFailed, {});
  if (!headers.contains("Content-Type")) headers.add("Content-Type", "application/json");

  auto fixed = std::make_shared<const HttpRequest::Fixed>(
      HttpRequest::Fixed{std::move(url), method, std::move(headers), std::move(*body)});
  return DataRequest(core_, core_->requestQueue(), HttpRequest(std::move(fixed)), std::nullopt);
}

const SessionConfiguration& HttpSession::configuration() const noexcept { return core_->configuration(); }
const std::shared_ptr<DispatchQueue>& HttpSession::rootQueue() const noexcept { return core_->rootQueue(); }
const std::shared_ptr<DispatchQueue>& HttpSession::requestQueue() const noexcept { return core_->requestQueue(); }
const std::shared_ptr<DispatchQueue>& HttpSession::serializationQueue() const noexcept {
  return core_->serializationQueue();
}

}  // namespace telvo::platform
