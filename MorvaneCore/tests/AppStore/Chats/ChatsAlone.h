#pragma once

// The chats built alone over a state of their own and the domains they declare, the locks and
// remote access: a real repository with one commit, the real worktree manager, real SQLite in a
// folder the test owns, controllers on scripted backends (one per chat, kept for the test to look
// at) and a language model the test answers for. No event pipeline runs; the rows the chats raise
// are kept in the state's summaries, and the broadcasts they raise in `raised`.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../DomainRig.h"
#include "../Orchestration/ChatDomainTest.h"
#include "../ScriptedIntelligence.h"
#include "../StateLookups.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane::testing {

class ChatsAloneTest : public ChatDomainTest {
protected:
    // The domains over a fresh state, as at the application's next start over the same database.
    void restart() {
        endRig();
        makeRig();
    }

    // The remote access, the locks, the chats and the domains above them, with what the state
    // raises kept from the start.
    void addDomains(DomainRig& domains) override {
        domains.state().events().broadcast.subscribe(
            [this](HostBroadcast value) { raised.push_back(value); });
        ChatDomainTest::addDomains(domains);
        addDomainsAbove();
    }
    // Registers the domains above the chats that the test drives; none by default.
    virtual void addDomainsAbove() {}

    // Everything in `folder`, relative, sorted, for "nothing was left behind" checks.
    static std::vector<std::string> listing(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
             it != std::filesystem::recursive_directory_iterator(); ++it)
            names.push_back(std::filesystem::relative(it->path(), folder).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // What the chats raised for the store to broadcast to the connected devices, in order.
    std::vector<HostBroadcast> raised;
};

} // namespace morvane::testing
