#include "MorvaneCore/Credentials/OAuthError.h"

#include <utility>

namespace morvane {

OAuthError::OAuthError(Kind kind, std::string description, int status, std::string body)
    : std::runtime_error(description), kind_(kind), description_(std::move(description)), status_(status),
      body_(std::move(body)) {}

OAuthError OAuthError::network(std::string message) {
    return OAuthError(Kind::network, "Network error: " + message, 0, {});
}

OAuthError OAuthError::httpStatus(int status, std::string body) {
    return OAuthError(Kind::httpStatus, "Sign-in server returned HTTP " + std::to_string(status), status,
                      std::move(body));
}

OAuthError OAuthError::malformedResponse() {
    return OAuthError(Kind::malformedResponse, "Sign-in server returned an unexpected response", 0, {});
}

OAuthError OAuthError::stateMismatch() {
    return OAuthError(Kind::stateMismatch, "Sign-in response did not match this request", 0, {});
}

OAuthError OAuthError::refusedConfiguration(std::string reason) {
    return OAuthError(Kind::refusedConfiguration, std::move(reason), 0, {});
}

bool OAuthError::operator==(const OAuthError& other) const {
    return kind_ == other.kind_ && description_ == other.description_ && status_ == other.status_ &&
           body_ == other.body_;
}

} // namespace morvane
