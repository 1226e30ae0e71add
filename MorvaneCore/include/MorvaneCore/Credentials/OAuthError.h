#pragma once

#include <stdexcept>
#include <string>

namespace morvane {

// What a vendor's sign-in server did wrong, for the Claude and the Codex sign-ins alike.
class OAuthError : public std::runtime_error {
public:
    enum class Kind { network, httpStatus, malformedResponse, stateMismatch, refusedConfiguration };
    static OAuthError network(std::string message);
    static OAuthError httpStatus(int status, std::string body);
    static OAuthError malformedResponse();
    static OAuthError stateMismatch();
    // The sign-in's own configuration names a server it may not talk to; `reason` says which.
    static OAuthError refusedConfiguration(std::string reason);

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    const std::string& body() const { return body_; }
    // "Network error: …", "Sign-in server returned HTTP <n>", "Sign-in server returned an
    // unexpected response", "Sign-in response did not match this request", the refusal's reason;
    // also `what()`.
    const std::string& description() const { return description_; }
    bool operator==(const OAuthError& other) const;

private:
    OAuthError(Kind kind, std::string description, int status, std::string body);
    Kind kind_;
    std::string description_;
    int status_ = 0;
    std::string body_;
};

} // namespace morvane
