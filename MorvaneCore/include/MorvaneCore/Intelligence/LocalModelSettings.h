#pragma once

// Where the local language model is found: a server with the OpenAI-compatible chat-completions
// API that the user runs (llama.cpp's server, Ollama). The URL is the API's base, to which
// "/chat/completions" and "/models" are added. A server off this computer is used only once the
// user has confirmed that very URL, since chat text and commands are sent to it.

#include <string_view>

namespace morvane::LocalModelSettings {

inline constexpr std::string_view urlKey = "morvane.localModel.url";
inline constexpr std::string_view defaultURL = "http://127.0.0.1:8080/v1";
// Overrides the setting when set (tests, a server started by a script).
inline constexpr std::string_view urlEnvironmentVariable = "MORVANE_LOCAL_MODEL_URL";
// The model to ask for; empty asks for the first one the server lists.
inline constexpr std::string_view modelKey = "morvane.localModel.model";
inline constexpr std::string_view defaultModel = "";
// The one URL off this computer the user allowed; any other non-loopback URL is not used.
inline constexpr std::string_view confirmedRemoteURLKey = "morvane.localModel.confirmedRemoteURL";

} // namespace morvane::LocalModelSettings
