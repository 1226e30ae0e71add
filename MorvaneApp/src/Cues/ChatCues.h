#pragma once

// What the user hears and sees when a chat finishes or waits: the status sounds, the repeating
// alarm and the window's attention request.

namespace morvane {

class AppStore;
class UserDefaults;

// Installs the store's three cue hooks, bound to the application's shared alarm and bounce.
void installChatCueHooks(AppStore& store, UserDefaults& defaults);

} // namespace morvane
