/*
 * Checks two steps that come before a registry request: splitting an image reference into host,
 * repository and tag, and choosing the credentials for it. Both are driven by tables whose rows
 * name themselves in the trace on failure. The choice reads a RegistryCredentialSources value
 * filled in by hand, so its rows do not depend on the machine's settings; one separate test fills
 * that value from the process environment and then runs the same choice on it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "MorvaneCore/Containers/ContainerError.h"
#include "MorvaneCore/Containers/ImageReference.h"
#include "MorvaneCore/Containers/RegistryCredentials.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"

namespace morvane {
namespace {

// Gives a fixed answer in place of a real store. loadToken is overridden to return token_ alone,
// so the base class can be given a null argument. A nullopt means that nothing is stored; an empty
// string is a separate case.
class StoredToken final : public GitHubCredentialStore {
public:
    explicit StoredToken(std::optional<std::string> token)
        : GitHubCredentialStore(nullptr), token_(std::move(token)) {}
    std::optional<std::string> loadToken() const override { return token_; }

private:
    std::optional<std::string> token_;
};

TEST(ImageReference, SplitsHostRepositoryAndTag) {
    struct Case {
        // A missing or empty tag becomes latest. The first slash ends the host, so
        // localhost:5000/name:tag keeps its first colon in the host and the second one starts the
        // tag. After an @ the whole digest, with its sha256: prefix, takes the tag's place.
        std::string reference, host, repository, tag;
    } cases[] = {
        {"registry.trelbo.dev/trelbo/tavix-agent:26.07", "registry.trelbo.dev", "trelbo/tavix-agent",
         "26.07"},
        {"host/account/name", "host", "account/name", "latest"},
        {"host/account/name:", "host", "account/name", "latest"},
        {"localhost:5000/name:tag", "localhost:5000", "name", "tag"},
        {"host/a/b@sha256:" + std::string(64, 'a'), "host", "a/b", "sha256:" + std::string(64, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const auto ref = parseImageRef(c.reference);
        EXPECT_EQ(ref.host, c.host);
        EXPECT_EQ(ref.repository, c.repository);
        EXPECT_EQ(ref.tag, c.tag);
    }
    EXPECT_EQ(parseImageRef("host/account/name").fullName(), "host/account/name:latest");
    EXPECT_EQ(parseImageRef("host/account/name").account(), "account");
}

TEST(ImageReference, RejectsWhatCannotFormARequest) {
    // No "/" is the rule's own case; the others would change the URL the request goes to.
    for (const std::string reference :
         {"tavix-agent", "", "host/", "host/Name:tag", "host/a//b:tag", "host/a/b:t?x=1", "host/a#b:tag",
          "ho st/a:tag", "host/a@sha256:short", "evil.example@host/a:tag"}) {
        SCOPED_TRACE(reference);
        try {
            parseImageRef(reference);
            ADD_FAILURE() << "accepted";
        } catch (const ContainerError& error) {
            EXPECT_EQ(error.errorCase(), ContainerError::Case::imagePullFailed);
            EXPECT_EQ(error.payload(), "malformed image reference: " + reference);
        }
    }
}

TEST(RegistryAuth, OffersTokensToTheDefaultHostOnly) {
    // The arguments are the environment token, environment user, settings user, stored token, and
    // whether the default host is GitHub's registry. In the rows, {} is an unset value and "" a
    // set but empty one, which the expected results treat alike.
    const auto sources = [](std::optional<std::string> envToken, std::optional<std::string> envUser,
                            std::optional<std::string> settingsUser, std::optional<std::string> stored,
                            bool gitHubRegistry) {
        RegistryCredentialSources s;
        s.defaultHost = "registry.trelbo.dev";
        s.defaultHostIsGitHubRegistry = gitHubRegistry;
        s.environmentToken = std::move(envToken);
        s.environmentUser = std::move(envUser);
        s.settingsUsername = std::move(settingsUser);
        s.gitHub = std::make_shared<StoredToken>(std::move(stored));
        return s;
    };
    using Auth = std::optional<RegistryAuth>;
    // The token is the environment's, else the stored one if the default host is GitHub's
    // registry. The user is the environment's, else the settings', else the account in the
    // reference, else x-access-token. With an empty environment user and "set" in the settings,
    // the result is set.
    struct Case {
        const char* what;
        std::string reference;
        RegistryCredentialSources sources;
        Auth expected;
    } cases[] = {
        {"environment token, account as user", "registry.trelbo.dev/trelbo/tavix-agent:26.07",
         sources("env", {}, {}, {}, false), RegistryAuth{"trelbo", "env"}},
        {"host compared without case", "Registry.Trelbo.Dev/trelbo/x:1", sources("env", {}, {}, {}, false),
         RegistryAuth{"trelbo", "env"}},
        {"another host gets nothing", "ghcr.io/trelbo/tavix-agent:26.07", sources("env", {}, {}, "gh", true),
         Auth{}},
        {"empty parts dropped", "//registry.trelbo.dev//trelbo/x", sources("env", {}, {}, {}, false),
         RegistryAuth{"trelbo", "env"}},
        {"no token, no credentials", "registry.trelbo.dev/trelbo/x:1", sources({}, "user", {}, {}, false),
         Auth{}},
        {"empty token counts as unset", "registry.trelbo.dev/trelbo/x:1", sources("", {}, {}, {}, false),
         Auth{}},
        {"stored token only for GitHub's registry", "registry.trelbo.dev/trelbo/x:1",
         sources({}, {}, {}, "gh", false), Auth{}},
        {"stored token when the default host is GitHub's", "registry.trelbo.dev/trelbo/x:1",
         sources({}, {}, {}, "gh", true), RegistryAuth{"trelbo", "gh"}},
        {"empty stored token", "registry.trelbo.dev/trelbo/x:1", sources({}, {}, {}, "", true), Auth{}},
        {"environment before stored", "registry.trelbo.dev/trelbo/x:1", sources("env", {}, {}, "gh", true),
         RegistryAuth{"trelbo", "env"}},
        {"environment user first", "registry.trelbo.dev/trelbo/x:1", sources("env", "me", "set", {}, false),
         RegistryAuth{"me", "env"}},
        {"empty environment user counts as unset", "registry.trelbo.dev/trelbo/x:1",
         sources("env", "", "set", {}, false), RegistryAuth{"set", "env"}},
        {"empty settings user", "registry.trelbo.dev/trelbo/x:1", sources("env", {}, "", {}, false),
         RegistryAuth{"trelbo", "env"}},
        {"no account", "registry.trelbo.dev", sources("env", {}, {}, {}, false),
         RegistryAuth{"x-access-token", "env"}},
        {"empty reference", "", sources("env", {}, {}, {}, false), Auth{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(registryAuth(c.reference, c.sources), c.expected);
    }
}

TEST(RegistryAuth, TheApplicationsSourcesReadTheEnvironmentAsItIs) {
    ::setenv("MORVANE_REGISTRY_TOKEN", "from-env", 1);
    ::setenv("MORVANE_REGISTRY_USER", "", 1);
    // The variables are removed before the assertions, so fromProcess must have copied their
    // values by the time it returns. Unsetting them at once also keeps them from leaking into
    // later tests of this process.
    const auto sources =
        RegistryCredentialSources::fromProcess("settings-user", std::make_shared<NoGitHubCredentialStore>());
    ::unsetenv("MORVANE_REGISTRY_TOKEN");
    ::unsetenv("MORVANE_REGISTRY_USER");
    EXPECT_EQ(sources.defaultHost, "registry.trelbo.dev");
    EXPECT_FALSE(sources.defaultHostIsGitHubRegistry);
    EXPECT_EQ(registryAuth("registry.trelbo.dev/trelbo/tavix-agent:26.07", sources),
              (RegistryAuth{"settings-user", "from-env"}));
}

} // namespace
} // namespace morvane
