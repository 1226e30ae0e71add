#pragma once

// The Claude sign-in for the store's tests: a real credential broker whose login goes to a file
// store in the test's folder, whose browser is the test (it follows the redirect to the broker's
// loopback listener when told to) and whose vendor answers the code exchange as scripted.
//
// Apart from the store's tests themselves, so that only this source includes the sign-in's
// headers.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace morvane {
class ClaudeCredentialBroker;
class ProcessHost;
} // namespace morvane

namespace morvane::testing {

class ClaudeSignInRig {
public:
    // `processHost` must outlive the rig.
    ClaudeSignInRig(boost::asio::any_io_executor executor, ProcessHost& processHost,
                    std::filesystem::path secretsFolder);
    ~ClaudeSignInRig();

    const std::shared_ptr<ClaudeCredentialBroker>& broker() const { return broker_; }

    // The status the vendor's token endpoint answers the code exchange with.
    void setTokenStatus(int status);
    // The pages the broker asked the browser to open, in order.
    std::vector<std::string> openedURLs() const;
    int tokenRequests() const;
    // The browser follows the last opened page's redirect: the listener gets a code with the
    // state of that page, or with `state` when given.
    void followRedirect(std::optional<std::string> state = std::nullopt);
    // Whether the browser's request was answered (its page read to the end).
    bool redirectAnswered() const;
    // The login the broker stored, if any.
    std::optional<std::string> storedLogin() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<ClaudeCredentialBroker> broker_;
};

} // namespace morvane::testing
