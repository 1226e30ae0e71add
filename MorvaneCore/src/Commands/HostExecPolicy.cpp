#include "MorvaneCore/Commands/HostExecPolicy.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "MorvaneCore/Commands/HostCommandSummary.h"
#include "MorvaneCore/Commands/ShellLexer.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HostExecPolicy {

namespace {

using WordSet = ShellLexer::WordSet;

// The host's own toolchain, which no container runs.
const WordSet& hostOnlyPrograms() {
    static const WordSet programs{
        "swift",        "swiftc",       "xcodebuild", "xcrun",       "xcode-select",
        "xcodegen",     "tuist",        "codesign",   "notarytool",  "altool",
        "stapler",      "spctl",        "actool",     "ibtool",      "momc",
        "mapc",         "swiftformat",  "swiftlint",  "instruments", "simctl",
        "xcresulttool", "dsymutil",     "lipo",       "otool",       "install_name_tool",
        "pkgbuild",     "productbuild", "agvtool",
    };
    return programs;
}

const WordSet& containerRunnablePrograms() {
    static const WordSet programs{
        "node",    "nodejs", "npm",      "npx",  "pnpm",   "yarn",   "bun",    "deno", "python", "python2",
        "python3", "pip",    "pip3",     "pipx", "poetry", "pytest", "tox",    "ruby", "gem",    "bundle",
        "rake",    "php",    "composer", "go",   "cargo",  "rustc",  "rustup", "git",  "gh",
    };
    return programs;
}

const WordSet& readOnlyPrograms() {
    static const WordSet programs{
        "ls",   "cat",    "bat",    "grep", "rg",       "egrep",    "fgrep", "find", "fd",   "head",
        "tail", "wc",     "sort",   "uniq", "cut",      "tr",       "nl",    "od",   "xxd",  "strings",
        "echo", "printf", "jq",     "yq",   "tree",     "diff",     "stat",  "file", "du",   "df",
        "pwd",  "which",  "whoami", "date", "printenv", "hostname", "uname", "less", "more",
    };
    return programs;
}

bool isASCIIAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool continuesNameBefore(char c) {
    return isASCIIAlnum(c) || c == '_' || c == '.' || c == '-';
}
bool continuesNameAfter(char c) {
    return isASCIIAlnum(c) || c == '_' || c == '-';
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ".env" in any letter case that is not part of a longer name. The characters around it are
// compared byte for byte: a byte of a multi-byte character is none of the name characters, just
// as a non-ASCII letter is outside the ASCII classes that bound the name.
bool namesSecretFile(std::string_view command) {
    static constexpr std::string_view needle = ".env";
    for (std::size_t at = command.find('.'); at != std::string_view::npos; at = command.find('.', at + 1)) {
        if (command.size() - at < needle.size()) return false;
        bool matches = true;
        for (std::size_t i = 1; i < needle.size() && matches; ++i)
            matches = asciiLower(command[at + i]) == needle[i];
        if (!matches) continue;
        if (at > 0 && continuesNameBefore(command[at - 1])) continue;
        const std::size_t after = at + needle.size();
        if (after < command.size() && continuesNameAfter(command[after])) continue;
        return true;
    }
    return false;
}

// The first program of `programs` that `list` holds.
std::optional<std::string> firstIn(const std::vector<std::string>& programs, const WordSet& list) {
    const auto found = std::find_if(programs.begin(), programs.end(),
                                    [&](const std::string& p) { return list.contains(p); });
    if (found == programs.end()) return std::nullopt;
    return *found;
}

} // namespace

Decision classify(std::string_view command) {
    if (namesSecretFile(command)) return Decision::secretFileBlocked();
    const std::optional<HostCommandSummary::Summary> summary = HostCommandSummary::summary(command);
    if (!summary || summary->invocations.empty()) return Decision::ambiguous();

    std::vector<std::string> programs;
    programs.reserve(summary->invocations.size());
    for (const HostCommandSummary::Invocation& invocation : summary->invocations)
        programs.push_back(text::lowercased(invocation.program));

    if (firstIn(programs, hostOnlyPrograms())) return Decision::hostOnly();
    if (auto program = firstIn(programs, containerRunnablePrograms()))
        return Decision::containerRunnable(std::move(*program));
    if (auto program = firstIn(programs, readOnlyPrograms())) return Decision::readOnly(std::move(*program));
    return Decision::ambiguous();
}

bool isAcceptableReason(std::string_view reason) {
    return text::graphemeCount(text::trimmed(reason)) >= 10;
}

std::string containerRunnableDenial(std::string_view program) {
    std::string denial = "Blocked host_exec: `";
    denial += program;
    denial += "` runs inside the sandbox container \u2014 run it there, not on the host. host_exec is a "
              "last-resort escape hatch reserved for work that needs the Linux host itself (a device "
              "attached to it, or a tool installed only there) that the container genuinely cannot run. "
              "If only part of this command needs the host, split that part out.";
    return denial;
}

} // namespace morvane::HostExecPolicy
