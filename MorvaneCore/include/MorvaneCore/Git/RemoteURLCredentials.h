#pragma once

// The credentials a remote URL carries in its user information ("https://user:token@host/…"),
// found once for everything that shows, shares or compares a remote.
//
// Only a URL with "://" has user information. Its authority runs from there to the first "/",
// "?" or "#" (as git's transports and Boost.URL read it), and the user information to the
// authority's last "@", so that an "@" written unencoded inside a password still belongs to
// the password and an "@" in the path belongs to the path. The scp form ("user@host:path"),
// local paths and "file:///" URLs carry none: their user, if any, is no secret.
//
// What the secret is: over ssh ("ssh", "git+ssh", "ssh+git") the user name is what ssh logs in
// as and no secret, and only a password after its first ":" is one. Every other scheme sends
// the whole user information as its credential, a token often as the user name alone, so all
// of it is secret.
//
// Pure functions of their arguments; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

struct RemoteURLCredentials {
    // The secret as written in the URL; none when the URL has no user information, or only an
    // ssh user without a password, or an empty one.
    static std::optional<std::string> secret(std::string_view url);

    // The URL another computer may be given: the secret gone with its separator ("https://host/…",
    // "ssh://git@host/…"), everything else as written. A URL without a secret comes back as it is.
    static std::string withoutSecret(std::string_view url);

    // The URL without any user information and its "@", whatever the scheme: what remains names
    // the repository and nobody's account.
    static std::string withoutUserInfo(std::string_view url);

    // `text` with every copy of the URL's secret replaced by "***", as written in the URL and
    // percent-decoded, and for a "user:password" also the password alone: git and curl quote a
    // URL in either form in their messages. Without a secret the text comes back as it is.
    static std::string redacted(std::string text, std::string_view url);
};

} // namespace morvane
