#pragma once
// A store on the real Claude Code CLI that restored one stored chat and shows it as the open one.

#include <memory>

#include "AppStoreCLIStoreFixture.h"

namespace morvane::testing {

class AppStoreCLIOpenChatTest : public AppStoreCLIStoreTest {
protected:
    using AppStoreCLIStoreTest::AppStoreCLIStoreTest;

    struct OpenedChat {
        Session chat;
        std::shared_ptr<SessionController> controller;
    };
    // Stores the chat "chat-cli" of a project "Notes" working in the fixture's repository, makes
    // the store, loads everything and opens the chat, waiting until the store shows it.
    OpenedChat openStoredChat() {
        const Project project = saveProject("project-1", "Notes", repo);
        OpenedChat opened{saveChat("chat-cli", project.id, repo, "Notes"), nullptr};
        store = makeStore();
        runBounded(io, store->loadProjects());
        runBounded(io, store->loadSessions(false));
        onMain([&] {
            opened.controller = store->controllers().at(opened.chat.id);
            store->setOpenSessionID(opened.chat.id);
        });
        waitUntil([&] { return store->openSession().has_value(); });
        return opened;
    }
};

} // namespace morvane::testing
