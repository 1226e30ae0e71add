#pragma once

// What the Intelligence pane says about the local model server's address. Chat text and
// commands go to that server, so one off this computer is used only over https and only once
// the user has confirmed that very address; anything else the pane flags beside the field.

#include <string>
#include <string_view>

namespace morvane {

struct LocalServerAddress {
    enum class Kind {
        // Not an http or https address with a host.
        invalid,
        // This computer: an address of the loopback range (127.0.0.0/8, ::1) or localhost,
        // over either scheme.
        loopback,
        // Another computer over https: usable once confirmed.
        remote,
        // Another computer over plain http: never used, whatever was confirmed.
        remotePlainHTTP,
    };

    Kind kind = Kind::invalid;
    // The address as it is compared with the confirmed one: trimmed of white space.
    std::string text;
    // The host as the address names it (without brackets or port); empty when invalid.
    std::string host;

    static LocalServerAddress classify(std::string_view text);

    // Whether the engine may send requests to it, given the address the user confirmed (trailing
    // slashes aside).
    bool usable(std::string_view confirmed) const;
    // Whether the pane offers the confirmation for it: another computer over https, not yet
    // confirmed.
    bool needsConfirmation(std::string_view confirmed) const;
};

} // namespace morvane
