#pragma once

// The application's own menu commands: where each sits, its title and shortcut, and what it
// asks of the store. Free of Qt; the main window turns the table into menus.

#include <span>
#include <string_view>

namespace morvane {

class AppStore;

enum class MenuAction {
    newChatInBackground,
    newChat,
    newScratchChat,
    newTodo,
    meshViewer,
    settings,
    quit,
};

struct MenuCommand {
    std::string_view menu; // "File" or "Window"
    std::string_view title;
    std::string_view shortcut; // in QKeySequence's portable text
    MenuAction action;
    bool separatorBefore = false;
};

// In menu order. The File menu's new-item group is these four commands alone: there is no
// "New Window".
std::span<const MenuCommand> menuCommands();

// The store's part of a command: the composer's and the quick to-do's presentation. Main
// thread; the windows the other commands open are the shell's. Answers whether the store took
// the command.
bool performStoreCommand(MenuAction action, AppStore& store);

} // namespace morvane
