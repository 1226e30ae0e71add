#include "MorvaneCore/Commands/HostExecPolicy.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "MorvaneCore/Commands/HostCommandSummary.h"
#include "MorvaneCore/Commands/ShellLexer.h"
#include "MorvaneCore/Commands/WorktreeMutationGuard.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HostExecPolicy {

namespace {

using WordSet = ShellLexer::WordSet;

// Tools that work only on the Linux host itself: the devices attached to it (flashing, debug
// probes, phones) and the desktop session it runs. Nothing that changes the system as a whole or
// runs other programs as a matter of course (package managers, container engines, service
// managers, sudo) is listed: a grant of one of these is meant for that kind of work alone.
const WordSet& hostOnlyPrograms() {
    static const WordSet programs{
        "adb",       "fastboot", "avrdude",   "dfu-util", "openocd",     "esptool",           "esptool.py",
        "st-flash",  "st-info",  "picotool",  "flashrom", "arduino-cli", "teensy_loader_cli", "minicom",
        "picocom",   "lsusb",    "lspci",     "usbip",    "udevadm",     "xdg-open",          "notify-send",
        "gsettings", "xrandr",   "wlr-randr", "xclip",    "wl-copy",     "wl-paste",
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

// Whether the line runs or writes something its invocations do not show: a command or process
// substitution (outside single quotes, where the shell still expands it) or an output
// redirection into a file rather than /dev/ or a descriptor.
bool runsMoreThanItsPrograms(std::string_view command) {
    char quote = 0;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            continue;
        }
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '\'' && !quote) {
            quote = c;
            continue;
        }
        if (c == '"') quote = quote ? 0 : c;
        const char next = i + 1 < command.size() ? command[i + 1] : 0;
        if (c == '`' || (c == '$' && next == '(')) return true;
        if (!quote && (c == '<' || c == '>') && next == '(') return true;
    }
    for (const std::string& segment :
         ShellLexer::splitSegments(ShellLexer::stripHeredocs(command).flattened)) {
        const auto target = WorktreeMutationGuard::redirectTarget(segment);
        if (target && !target->starts_with("/dev/") && !target->starts_with('&')) return true;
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

    // A grant of host-only commands covers a line only when each of its programs is one, run as
    // the user, and the line runs nothing else: a host-only program beside others makes the line
    // one to ask about every time.
    const auto& hostOnly = hostOnlyPrograms();
    const bool onlyHostOnly = std::all_of(summary->invocations.begin(), summary->invocations.end(),
                                          [&](const HostCommandSummary::Invocation& invocation) {
                                              return !invocation.elevated &&
                                                     hostOnly.contains(text::lowercased(invocation.program));
                                          });
    if (onlyHostOnly && !runsMoreThanItsPrograms(command)) return Decision::hostOnly();
    if (firstIn(programs, hostOnly)) return Decision::ambiguous();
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
