#pragma once

// The dialog that asks for the authorization code the vendor's sign-in page shows, when the
// Claude sign-in cannot receive it by itself. It keeps no state.

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class ClaudeLoginPrompt {
public:
    ClaudeLoginPrompt() = delete;

    // Shows the dialog, window-modal on the active window (else the main window) when one is
    // shown, application-modal otherwise, and calls `done` exactly once when it ends: with the
    // code the user entered and confirmed with "Sign In", trimmed, or with none when the user
    // cancels, leaves the field blank or the dialog goes with its window. `consentURL` is not
    // shown; when it carries the placeholder client identifier the dialog adds `clientIDNote`.
    // Without `browserOpened`, or while a Claude sign-in's address window shows, it says no
    // browser could be opened, not that one shows the page.
    // Main thread only; returns at once.
    static void requestCode(const std::string& consentURL,
                            std::function<void(std::optional<std::string>)> done, bool browserOpened = true);

    // The same from any thread: shows the dialog on the main thread and resumes the caller on
    // its own executor with the result. None at once when there is no application object.
    static boost::asio::awaitable<std::optional<std::string>> requestCode(std::string consentURL,
                                                                          bool browserOpened = true);

    // The sentence under the dialog's title.
    static QString informativeText(bool browserOpened);
    // Whether the window with the address of a Claude sign-in page shows (no browser took it).
    static bool addressWindowShown();

    // The line that says which setting must hold the real client identifier, when the sign-in
    // page `consentURL` was asked with the placeholder one the application ships with (the
    // vendor refuses it, so that sign-in cannot complete); none for any other identifier.
    static std::optional<std::string> clientIDNote(std::string_view consentURL);

    // What the field's text gives: trimmed of white space and line breaks at both ends, none
    // when nothing is left.
    static std::optional<std::string> codeFromField(std::string_view text);
};

} // namespace morvane
