#pragma once

// The application's Codex sign-in: the one credential broker that signs the Codex tool in through
// the browser and keeps its login in the user's `~/.codex/auth.json`.
//
// Apart from the engine graph's own source, so that only this one includes the sign-in's headers.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace morvane {

class CodexCredentialBroker;
class ProcessHost;
class SettingsStore;

// The broker on `engine`, its endpoints and client as `settings` and the environment configure
// them; `processHost` (for the browser fallback) must outlive it.
std::shared_ptr<CodexCredentialBroker> makeCodexCredentialBroker(boost::asio::any_io_executor engine,
                                                                 ProcessHost& processHost,
                                                                 const SettingsStore& settings);

} // namespace morvane
