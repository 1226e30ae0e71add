#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::CommandLineRedaction {

// What a redacted value is replaced with.
inline constexpr std::string_view redactedValue = "***";

// A command line for logs: the words joined by spaces (quoted where a shell would need it),
// with the values of credential-looking words replaced by `redactedValue`:
// - assignments and options whose name looks like a secret ("GH_TOKEN=…", "--api-key=…",
//   "--password …", "-H 'Authorization: Bearer …'");
// - passwords in URLs ("https://user:…@host");
// - words that carry a well-known token prefix ("sk-ant-…", "ghp_…", "github_pat_…").
std::string commandLine(std::string_view executable, const std::vector<std::string>& args);

// One word, given the word before it (an option such as "--token" makes the next word secret).
std::string word(std::string_view word, std::string_view previous = {});

// Whether a variable or option name looks like it holds a secret.
bool isSecretName(std::string_view name);

} // namespace morvane::CommandLineRedaction
