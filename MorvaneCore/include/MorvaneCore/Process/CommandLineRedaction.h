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
// - passwords and secret-named parameters in query strings ("?access_token=…");
// - the password glued to "-p" for MySQL-style clients ("mysql -p…");
// - words that carry a well-known token prefix ("sk-ant-…", "ghp_…", "github_pat_…").
// Control characters are then escaped (`escapedControls`), so no word starts a line of its own.
std::string commandLine(std::string_view executable, const std::vector<std::string>& args);

// One word, given the word before it (an option such as "--token" makes the next word secret).
std::string word(std::string_view word, std::string_view previous = {});

// The text with line breaks, tabs and the other C0 controls and DEL written as "\n", "\r", "\t"
// and "\xNN", for any field of a one-line log message.
std::string escapedControls(std::string_view text);

// Whether a variable or option name looks like it holds a secret.
bool isSecretName(std::string_view name);

} // namespace morvane::CommandLineRedaction
