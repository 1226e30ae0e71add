#pragma once

// What the user hears and sees when a chat finishes or waits: the status sounds, the repeating
// alarm and the window's attention request.

namespace morvane {

class AppStoreState;
class ChatAlarm;
class DockBounce;
class SoundPlayer;
class UserDefaults;

// Installs the store's three cue hooks, bound to the application's shared alarm and bounce.
void installChatCueHooks(AppStoreState& store, UserDefaults& defaults);

// The same over given services. The hooks keep references to `defaults` and to the services:
// all of them must outlive the store's hooks. Each hook reads its settings when called.
void installChatCueHooks(AppStoreState& store, UserDefaults& defaults, SoundPlayer& player, ChatAlarm& alarm,
                         DockBounce& bounce);

} // namespace morvane
