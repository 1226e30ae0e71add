/*
 * Runs the tool as a child process and turns its exit status and printed text into the answers a
 * SleepControl gives. readDisabled() and setDisabled() both go through run(), which collects the
 * output and waits for the end; a status other than 0 becomes a RemoteError by way of failure().
 * On success readDisabled() has sleepDisabledInToolOutput() search the text, while setDisabled()
 * goes by the status alone.
 */
#include "ToolSleepControl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "MorvanePowerProtocol/PowerHelperConstants.h"

extern char** environ;

namespace morvane::powerhelper {

namespace {

constexpr std::string_view blanks = " \t\r\n\v\f";

std::string trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Decodes each sequence and checks its value, not just its bit pattern. E2 82 AC gives 0x2, then
// 0x82, then 0x20AC, which is accepted.
bool validUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned minimum = 0;
        unsigned value = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            // `minimum` is the lowest value that needs this many bytes, so a longer spelling of a
            // smaller one is caught: C0 80 decodes to 0, below 0x80.
            extra = 1, minimum = 0x80, value = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            extra = 2, minimum = 0x800, value = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            extra = 3, minimum = 0x10000, value = byte & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte; a sequence cut off by the end of the
        // text is refused before it is read.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Surrogates and values past the Unicode range are refused too: F4 90 80 80 decodes to
        // 0x110000.
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The views point into `line`, so they last no longer than its text. Runs of blanks give no empty
// words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = line.find_first_of(" \t", start);
        found.push_back(
            line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        at = end == std::string_view::npos ? line.size() : end;
    }
    return found;
}

} // namespace

bool sleepDisabledInToolOutput(std::string_view output) {
    std::size_t at = 0;
    // The last line may lack a newline: `end` is then the size and `at` becomes size + 1, which
    // ends the loop. For "a\nb" `at` goes 0, 2, 4.
    while (at <= output.size()) {
        const std::size_t end = std::min(output.find('\n', at), output.size());
        const std::vector<std::string_view> lineWords = words(output.substr(at, end - at));
        // Words are compared whole, so "SleepDisabled 10" does not count.
        if (lineWords.size() >= 2 && lineWords[0] == "SleepDisabled" && lineWords[1] == "1") return true;
        at = end + 1;
    }
    return false;
}

ToolSleepControl::ToolSleepControl(std::string toolPath) : toolPath_(std::move(toolPath)) {}

ToolSleepControl::Run ToolSleepControl::run(const std::vector<std::string>& arguments) const {
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the tool; the copies made by dup2 as
    // its output and error stay open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // No shell is involved. The pointers refer to strings owned by toolPath_ and `arguments`,
    // which outlive the spawn.
    argv.push_back(const_cast<char*>(toolPath_.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The daemon blocks its stop signals to read them from a descriptor; the tool must not
    // inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The empty mask takes effect only with this flag set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, toolPath_.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // posix_spawn() returns the error number rather than setting errno.
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return {-1, toolPath_ + ": " + std::strerror(spawned)};
    }
    // The output is read to its end before waitpid(): a tool blocked on a full pipe would not
    // exit. The end shows only because the parent has closed its own write end.
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer);
        if (count > 0) {
            output.append(buffer, static_cast<std::size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool ended by a signal reports as shells do: SIGKILL (9) gives 137.
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The text can end up in an error sent to the client as JSON, so output that is not UTF-8 is
    // dropped whole.
    return {exitStatus, validUTF8(output) ? trimmed(output) : std::string()};
}

RemoteError ToolSleepControl::failure(const Run& run) const {
    return {MorvanePowerHelperConstants::serviceName(), run.status,
            run.output.empty() ? "pmset failed" : run.output};
}

std::variant<bool, RemoteError> ToolSleepControl::readDisabled() {
    const Run result = run({"-g"});
    if (result.status != 0) return failure(result);
    return sleepDisabledInToolOutput(result.output);
}

std::optional<RemoteError> ToolSleepControl::setDisabled(bool disabled) {
    const Run result = run({"-a", "disablesleep", disabled ? "1" : "0"});
    if (result.status != 0) return failure(result);
    return std::nullopt;
}

} // namespace morvane::powerhelper
