/*
 * Keeps the menu table and carries out the commands that the store handles. A chosen entry's
 * action goes to performStoreCommand(), which has the store present something and answers true, or
 * answers false and leaves the command to its caller.
 */
#include "Shell/MenuCommands.h"

#include <array>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"

namespace morvane {

std::span<const MenuCommand> menuCommands() {
    // Static because the returned span only points at the array; a plain local would leave it
    // dangling.
    static constexpr std::array commands{
        MenuCommand{"File", "New Chat in Background", "Ctrl+N", MenuAction::newChatInBackground},
        MenuCommand{"File", "New Chat\u2026", "Ctrl+Shift+N", MenuAction::newChat},
        MenuCommand{"File", "New Scratch Chat", "Ctrl+Alt+N", MenuAction::newScratchChat},
        MenuCommand{"File", "New To-Do", "Ctrl+T", MenuAction::newTodo},
        MenuCommand{"File", "Settings\u2026", "Ctrl+,", MenuAction::settings, true},
        MenuCommand{"File", "Quit", "Ctrl+Q", MenuAction::quit, true},
        MenuCommand{"Window", "Spanfield Mesh Viewer", "Ctrl+Alt+M", MenuAction::meshViewer},
    };
    return commands;
}

bool performStoreCommand(MenuAction action, AppStore& store) {
    switch (action) {
    case MenuAction::newChatInBackground:
        // The first flag is true for background and scratch chats, the second for scratch chats
        // alone.
        store.presentNewChatComposer(true, false);
        return true;
    case MenuAction::newChat:
        store.presentNewChatComposer(false, false);
        return true;
    case MenuAction::newScratchChat:
        store.presentNewChatComposer(true, true);
        return true;
    case MenuAction::newTodo:
        store.presentQuickTodo();
        return true;
    case MenuAction::meshViewer:
    case MenuAction::settings:
    case MenuAction::quit:
        return false;
    }
    // Reached only by a value outside the enumerators.
    return false;
}

} // namespace morvane
