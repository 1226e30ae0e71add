#pragma once

// The application's Claude sign-in: the keychain the start-up probe chose, the login kept in it,
// and the one credential broker that signs in (browser first, else the pasted-code dialog) and
// hands each Claude Code chat a fresh access token.
//
// Apart from the engine graph's own source, so that only this one includes the sign-in's headers.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "SignIn/SignInAddressDialog.h"

class QString;

namespace morvane {

class ClaudeCredentialBroker;
class KeychainOwnedAccess;
class ProcessHost;
class SettingsStore;

struct ClaudeSignIn {
    std::shared_ptr<KeychainOwnedAccess> keychain;
    std::shared_ptr<ClaudeCredentialBroker> broker;
    // Where the secrets live, as the settings window says it.
    std::string secretsDescription;
};

// Probes the keychain (at most 2 s) and builds the broker on `engine`, signing in where
// `settings` and the environment say; without a Secret Service the secrets are kept in the
// "Secrets" folder of `supportDirectory`. `processHost` (for the browser fallback) must outlive it.
ClaudeSignIn makeClaudeSignIn(boost::asio::any_io_executor engine, ProcessHost& processHost,
                              const SettingsStore& settings, const std::filesystem::path& supportDirectory);

// What the sign-in hears of its page where no browser took it: the window with its address was
// shown, and later closed (the user gave the page up). Either may be empty.
struct SignInPageNews {
    std::function<void()> addressShown;
    std::function<void()> addressClosed;
};

// Opens a sign-in page of `service` in the desktop's browser; where none can be started, shows
// the window with the address to open by hand (SignInAddressDialog), which says how the sign-in
// ends (`ending`), and tells `news`. Main thread only.
void openSignInPage(const QString& service, const QString& address, SignInPageNews news = {},
                    SignInAddressDialog::Ending ending = SignInAddressDialog::Ending::byItself);

// How the Claude sign-in page at `address` ends: a page that redirects to `codePage` (the
// configuration's page that shows the code) asks for the code to be pasted; any other answers
// the sign-in's listener on this computer.
SignInAddressDialog::Ending claudePageEnding(const std::string& codePage, const QString& address);

// What a Claude Code backend asks for its CLI's token: the broker's fresh access token, telling
// `waiting` when it must wait for a sign-in under way.
std::function<boost::asio::awaitable<std::optional<std::string>>(std::function<void()> waiting)>
claudeTokenProvider(std::shared_ptr<ClaudeCredentialBroker> broker);

} // namespace morvane
