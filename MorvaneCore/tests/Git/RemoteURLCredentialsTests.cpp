// The credentials of remote URLs: found where git's transports would send them, taken out of a
// URL another computer receives, masked in messages that quote the URL, and not read into texts
// that carry none. Whatever the case, the secret is in no output.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Git/RemoteURLCredentials.h"

namespace morvane {
namespace {

struct CredentialCase {
    std::string url;
    std::optional<std::string> secret; // what is found
    std::string shared;                // the URL without it
    std::string bare;                  // the URL without any user information
};

void expectNoSecretIn(const CredentialCase& c, const std::string& output) {
    if (c.secret) {
        EXPECT_EQ(output.find(*c.secret), std::string::npos) << output;
    }
}

TEST(RemoteURLCredentials, FoundAndTakenOut) {
    const std::vector<CredentialCase> cases{
        {"https://user:s3cret@github.com/owner/repo.git", "user:s3cret", "https://github.com/owner/repo.git",
         "https://github.com/owner/repo.git"},
        // A token sent as the user name is the whole secret.
        {"https://ghp_tokenAsUser@github.com/o/r", "ghp_tokenAsUser", "https://github.com/o/r",
         "https://github.com/o/r"},
        {"HTTP://x-token@git.example:8080/repo", "x-token", "HTTP://git.example:8080/repo",
         "HTTP://git.example:8080/repo"},
        // An unencoded "@" in a password belongs to it: the host follows the last one.
        {"https://a@b:pw@host/repo?ref=main", "a@b:pw", "https://host/repo?ref=main",
         "https://host/repo?ref=main"},
        {"https://user:pa%40ss@host/r", "user:pa%40ss", "https://host/r", "https://host/r"},
        // Schemes other than ssh send their user information as the credential.
        {"git://user:pw@host/r", "user:pw", "git://host/r", "git://host/r"},
        {"ftp://anonymous@host/r", "anonymous", "ftp://host/r", "ftp://host/r"},
        // Over ssh only the password is secret; the user is whom ssh logs in as.
        {"ssh://git:hunter2@host:2222/repo.git", "hunter2", "ssh://git@host:2222/repo.git",
         "ssh://host:2222/repo.git"},
        {"git+ssh://deploy:hunter2@host/r", "hunter2", "git+ssh://deploy@host/r", "git+ssh://host/r"},
        {"SSH://git:hunter2@host/r", "hunter2", "SSH://git@host/r", "SSH://host/r"},
    };
    for (const CredentialCase& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(RemoteURLCredentials::secret(c.url), c.secret);
        EXPECT_EQ(RemoteURLCredentials::withoutSecret(c.url), c.shared);
        EXPECT_EQ(RemoteURLCredentials::withoutUserInfo(c.url), c.bare);
        expectNoSecretIn(c, RemoteURLCredentials::withoutSecret(c.url));
        expectNoSecretIn(c, RemoteURLCredentials::withoutUserInfo(c.url));
    }
}

TEST(RemoteURLCredentials, NothingIsReadWhereNoneIsCarried) {
    const std::vector<std::string> urls{
        // An ssh user alone, or with an empty password, is no secret.
        "ssh://git@host/repo.git",
        "ssh://git:@host/repo.git",
        // The scp form has no room for a password; its user is ssh's login.
        "git@github.com:owner/repo.git",
        "deploy:pw@host:repo",
        // An "@" past the authority is the path's, the query's or the fragment's.
        "https://host/owner/repo@v2",
        "https://host?ref=a@b",
        "https://host#a@b",
        "/home/me/repo@old",
        "file:///srv/git/repo.git",
        "https://@host/repo",
        "",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(RemoteURLCredentials::secret(url), std::nullopt);
        EXPECT_EQ(RemoteURLCredentials::redacted("clone of " + url + " failed", url),
                  "clone of " + url + " failed");
    }
    // The URL another computer clones keeps what ssh needs; an empty password's ":" goes.
    EXPECT_EQ(RemoteURLCredentials::withoutSecret("ssh://git@host/repo.git"), "ssh://git@host/repo.git");
    EXPECT_EQ(RemoteURLCredentials::withoutSecret("ssh://git:@host/repo.git"), "ssh://git@host/repo.git");
    EXPECT_EQ(RemoteURLCredentials::withoutSecret("git@github.com:owner/repo.git"),
              "git@github.com:owner/repo.git");
    EXPECT_EQ(RemoteURLCredentials::withoutSecret("https://host/owner/repo@v2"),
              "https://host/owner/repo@v2");
}

TEST(RemoteURLCredentials, RedactedWhereverAMessageQuotesThem) {
    struct Case {
        std::string url;
        std::string message;
        std::string redacted;
        std::vector<std::string> secrets; // none of them may be left
    };
    const std::vector<Case> cases{
        {"https://alice:s3cret-pass@127.0.0.1:1/r.git",
         "Clone failed: git clone https://alice:s3cret-pass@127.0.0.1:1/r.git: connection refused",
         "Clone failed: git clone https://***@127.0.0.1:1/r.git: connection refused",
         {"s3cret-pass", "alice:"}},
        // The password alone, as a tool may print it.
        {"https://alice:s3cret-pass@host/r",
         "password s3cret-pass refused",
         "password *** refused",
         {"s3cret-pass"}},
        // Percent-decoded, as curl and git print the credentials they send.
        {"https://alice:pa%40ss%2Fword@host/r",
         "tried alice:pa@ss/word and pa%40ss%2Fword",
         "tried *** and ***",
         {"pa@ss/word", "pa%40ss%2Fword"}},
        // Every copy.
        {"https://ghp_tokenAsUser@host/r", "ghp_tokenAsUser ghp_tokenAsUser", "*** ***", {"ghp_tokenAsUser"}},
        {"ssh://git:hunter2@host/r",
         "ssh://git:hunter2@host/r: denied",
         "ssh://git:***@host/r: denied",
         {"hunter2"}},
        // Over ssh the password is all the secret, a ":" in it included; the rest of the text stays.
        {"ssh://git:pa:ss@host/r", "ssh refused pa:ss", "ssh refused ***", {"pa:ss"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string out = RemoteURLCredentials::redacted(c.message, c.url);
        EXPECT_EQ(out, c.redacted);
        for (const std::string& secret : c.secrets)
            EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
}

} // namespace
} // namespace morvane
