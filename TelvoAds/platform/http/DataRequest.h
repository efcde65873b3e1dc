#pragma once

#include <TelvoAds/platform/http/HttpError.h>
#include <TelvoAds/platform/http/HttpRequest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace telvo::platform {

class DispatchQueue;
class HttpSession;

/// Why a body did not decode, in the decoder's words.
struct DecodingFailure {
  std::string description;
};

/// A decoded value or the reason it could not be decoded.
template <typename T>
using Decoded = std::variant<T, DecodingFailure>;

/// Turns a non-empty reply body into a T. Runs on the session's serialization queue; exceptions count as failures.
template <typename T>
using Decoder = std::function<Decoded<T>(const std::string& body)>;

/// Receives the final outcome of a request: exactly one of the value and the error is set.
template <typename T>
using ResponseCompletion = std::function<void(std::optional<T> value, std::optional<HttpError> error)>;

namespace detail {

class SessionCore;

/// A decoded value boxed without its type, or the decoder's reason.
using DecodeOutcome = std::variant<std::shared_ptr<void>, DecodingFailure>;

/// The typed reply handling of one request, with its type erased.
struct ResponseHandler {
  /// Serialization queue: decodes a non-empty body.
  std::function<DecodeOutcome(const std::string& body)> decode;
  /// Delivery queue: hands the outcome to the caller; `value` is set exactly when `error` is not.
  std::function<void(std::shared_ptr<void> value, std::optional<HttpError> error)> deliver;
};

}  // namespace detail

/// A request built by HttpSession::request(), not yet sent. Attaching its reply handling with responseDecodable()
/// sends it; dropping it unsent sends nothing. Move-only; usable from any thread.
class DataRequest {
 public:
  /// Moves the request out of `other`, which is left empty (sending it fails as cancelled).
  DataRequest(DataRequest&& other) noexcept;
  DataRequest& operator=(DataRequest&& other) noexcept;
  DataRequest(const DataRequest&) = delete;
  DataRequest& operator=(const DataRequest&) = delete;
  ~DataRequest() = default;

  /// The request as built (what every attempt sends), or nothing when building it failed.
  const std::optional<HttpRequest>& request() const noexcept { return request_; }
  /// Why building the request failed (invalid URL, header or parameters), if it did.
  const std::optional<HttpError>& buildError() const noexcept { return buildError_; }

  /// Sends the request and attaches its reply handling; consumes this object. Every attempt's body is decoded by
  /// `decode` on the serialization queue whatever the HTTP status; transport failures, time-outs, empty bodies and
  /// bodies `decode` refuses fail the attempt and go through the interceptor's retry hook. `completion` (may be
  /// empty) then runs exactly once on `deliveryQueue` (the session's request queue when null), never during this
  /// call. A request that could not be built fails at once, without the retry hook; one whose session is gone
  /// fails as cancelled.
  template <typename T>
  void responseDecodable(Decoder<T> decode, std::shared_ptr<DispatchQueue> deliveryQueue,
                         ResponseCompletion<T> completion) && {
    auto handler = std::make_shared<detail::ResponseHandler>();
    handler->decode = [decode = std::move(decode)](const std::string& body) -> detail::DecodeOutcome {
      try {
        Decoded<T> decoded = decode(body);
        if (T* value = std::get_if<T>(&decoded)) return std::shared_ptr<void>(std::make_shared<T>(std::move(*value)));
        return std::get<DecodingFailure>(std::move(decoded));
      } catch (const std::exception& exception) {
        return DecodingFailure{exception.what()};
      } catch (...) {
        return DecodingFailure{"the decoder failed"};
      }
    };
    handler->deliver = [completion = std::move(completion)](std::shared_ptr<void> value,
                                                             std::optional<HttpError> error) {
      if (!completion) return;
      if (error) {
        completion(std::nullopt, std::move(error));
      } else {
        completion(std::optional<T>(std::move(*std::static_pointer_cast<T>(value))), std::nullopt);
      }
    };
    start(std::move(handler), std::move(deliveryQueue));
  }

 private:
  friend class HttpSession;

  DataRequest(std::weak_ptr<detail::SessionCore> core, std::shared_ptr<DispatchQueue> fallbackQueue,
              std::optional<HttpRequest> request, std::optional<HttpError> buildError) noexcept;

  void start(std::shared_ptr<const detail::ResponseHandler> handler, std::shared_ptr<DispatchQueue> deliveryQueue);

  std::weak_ptr<detail::SessionCore> core_;
  std::shared_ptr<DispatchQueue> fallbackQueue_;
  std::optional<HttpRequest> request_;
  std::optional<HttpError> buildError_;
};

}  // namespace telvo::platform
