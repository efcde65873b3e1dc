/*
 * Validates and builds requests for the session and forwards everything else to a shared
 * SessionCore. create fills in missing queues, makes the core and the session, then gives the core
 * a reference back to the session; the destructor invalidates the core. request checks the URL's
 * scheme and host and each header, then encodes the parameters as one JSON object. A failed check
 * yields a DataRequest that carries an HttpError and no request. A passing one yields a
 * DataRequest carrying an HttpRequest whose URL, method, headers and body are shared by every
 * copy.
 */
#include <TelvoAds/platform/http/HttpSession.h>

#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/foundation/JsonWriter.h>
#include <TelvoAds/platform/http/SessionCore.h>

#include <optional>
#include <string_view>

namespace telvo::platform {
namespace {

bool isHttpUrl(const Url& url) {
  // A host that is present but empty is refused, as is a missing one.
  return (url.scheme() == "https" || url.scheme() == "http") && url.host().has_value() && !url.host()->empty();
}

bool isTokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Besides letters and digits, these are the other characters an HTTP token allows, so a name
  // holding a space or a colon fails.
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
  // With no serialization queue given, decoding shares the request queue with adapting.
  if (serializationQueue == nullptr) serializationQueue = requestQueue;
  auto core = std::make_shared<detail::SessionCore>(std::move(configuration), std::move(rootQueue),
                                                    std::move(requestQueue), std::move(serializationQueue),
                                                    std::move(interceptor));
  auto session = std::make_shared<HttpSession>(Private{}, core);
  // setOwner runs only after make_shared returns, since a shared pointer to the session does not
  // exist while its constructor runs.
  core->setOwner(session);
  return session;
}

HttpSession::HttpSession(Private, std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

HttpSession::~HttpSession() { core_->invalidate(); }

DataRequest HttpSession::request(std::string_view url, HttpMethod method, HttpParameters parameters,
                                 HttpHeaders headers) {
  std::optional<Url> parsed = Url::parse(url);
  if (!parsed) {
    return DataRequest(core_, core_->requestQueue(), std::nullopt,
                       HttpError(HttpError::Kind::invalidURL, 0, 0, std::string(url)));
  }
  return request(*parsed, method, std::move(parameters), std::move(headers));
}

DataRequest HttpSession::request(const Url& url, HttpMethod method, HttpParameters parameters, HttpHeaders headers) {
  const auto failed = [this](HttpError::Kind kind, std::string detail) {
    return DataRequest(core_, core_->requestQueue(), std::nullopt, HttpError(kind, 0, 0, std::move(detail)));
  };
  if (!isHttpUrl(url)) return failed(HttpError::Kind::invalidURL, url.description());
  for (const HttpHeader& header : headers) {
    if (!isValidHeader(header)) return failed(HttpError::Kind::invalidHeader, header.name);
  }
  nlohmann::json object = nlohmann::json::object();
  // The map yields its keys in sorted order. Moving the values out is harmless because parameters
  // is this call's own copy.
  for (auto& [name, value] : parameters) object[name] = std::move(value);
  std::optional<std::string> body = jsonCompactString(object);
  // An empty result fails with no detail.
  if (!body) return failed(HttpError::Kind::encodingFailed, {});
  // The check ignores case, so a caller's "content-type" keeps its value and no second field is
  // added.
  if (!headers.contains("Content-Type")) headers.add("Content-Type", "application/json");

  auto fixed = std::make_shared<const HttpRequest::Fixed>(
      HttpRequest::Fixed{url.description(), method, std::move(headers), std::move(*body)});
  return DataRequest(core_, core_->requestQueue(), HttpRequest(std::move(fixed)), std::nullopt);
}

const SessionConfiguration& HttpSession::configuration() const noexcept { return core_->configuration(); }
const std::shared_ptr<DispatchQueue>& HttpSession::rootQueue() const noexcept { return core_->rootQueue(); }
const std::shared_ptr<DispatchQueue>& HttpSession::requestQueue() const noexcept { return core_->requestQueue(); }
const std::shared_ptr<DispatchQueue>& HttpSession::serializationQueue() const noexcept {
  return core_->serializationQueue();
}

}  // namespace telvo::platform
