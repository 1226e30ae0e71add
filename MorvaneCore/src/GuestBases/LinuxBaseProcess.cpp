/*
 * Starts outside programs with posix_spawn and hands back their exit status and, on request, their
 * standard output. runLinuxBaseProgramBlocking does the whole job in the calling thread: it opens
 * the descriptors, spawns, drains the pipe and then reaps the child. runLinuxBaseProgram serves
 * coroutines by running that function on a detached thread and waiting for an event. Output comes
 * back as raw bytes, so a caller that needs valid UTF-8 or trimmed text applies the two text
 * helpers itself.
 */
#include "LinuxBaseProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/UniqueFd.h"

extern char** environ;

namespace morvane {

namespace {

// Overridden keys are left out of the inherited part, so the child does not get two entries for
// them: with PATH=/bin inherited and PATH=/opt overriding, it sees PATH=/opt alone.
std::vector<std::string> linuxBaseMergedEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string key(text.substr(0, text.find('=')));
        if (!overrides.contains(key)) merged.emplace_back(text);
    }
    for (const auto& [key, value] : overrides)
        merged.push_back(key + "=" + value);
    return merged;
}

} // namespace

// Copies a sequence only when it is well formed. After a bad one the scan moves on by a single
// byte, so the two bytes C0 80 become two replacement characters, not one.
std::string linuxBaseValidUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= bytes.size();
        // The shift leaves the payload bits of the lead byte. For E2 82 AC the length is 3, 0x7F
        // >> 3 is 0x0F, and the scalar grows from 2 to 0x82 and then to 0x20AC.
        std::uint32_t scalar = length ? c & (0x7F >> length) : 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            scalar = (scalar << 6) | (next & 0x3F);
        }
        // Overlong forms fall below the minimum for their length. Surrogates and values past
        // U+10FFFF are refused too, although their bytes follow the bit pattern.
        if (valid && (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)))
            valid = false;
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string linuxBaseTrimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

LinuxBaseProgramResult runLinuxBaseProgramBlocking(const LinuxBaseProgram& program) {
    if (program.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
    UniqueFd nullIn(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd nullOut(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    UniqueFd outFile;
    if (program.stdoutFile) {
        outFile =
            UniqueFd(::open(program.stdoutFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!outFile)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create " + program.stdoutFile->string());
    }
    int pipeFds[2] = {-1, -1};
    // A stdoutFile wins over captureOutput: no pipe is made then, and the result's output stays
    // empty.
    if (program.captureOutput && !program.stdoutFile && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child copies without the close-on-exec flag, so its standard streams survive
    // the exec while the O_CLOEXEC originals do not.
    posix_spawn_file_actions_adddup2(&actions, nullIn.get(), 0);
    if (outFile)
        posix_spawn_file_actions_adddup2(&actions, outFile.get(), 1);
    else if (writeEnd)
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    if (program.quietErrors) posix_spawn_file_actions_adddup2(&actions, nullOut.get(), 2);

    std::vector<char*> args;
    for (const auto& arg : program.argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // envp points into these strings, so the vector must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<std::string> environment = linuxBaseMergedEnvironment(program.environment);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0)
        throw std::system_error(spawned, std::generic_category(), "cannot start " + program.argv.front());
    // The parent's write end has to go before the read loop; while it stays open, read cannot
    // report end of file and the loop would hang.
    writeEnd.reset();

    LinuxBaseProgramResult result;
    // Draining comes before waitpid because a child that fills the pipe blocks until someone
    // reads, and so would not exit.
    if (readEnd) {
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
            if (got > 0) {
                result.output.append(buffer, static_cast<std::size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit code of 3 gives 3; a child ended by signal 9 gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

boost::asio::awaitable<LinuxBaseProgramResult> runLinuxBaseProgram(LinuxBaseProgram program) {
    struct Outcome {
        OneShotEvent done;
        LinuxBaseProgramResult result;
        std::exception_ptr failure;
    };
    // Owned jointly by the coroutine and the detached thread. After a cancelled wait the coroutine
    // leaves with ECANCELED, while the thread still runs the program to its end and writes its
    // result here.
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, program = std::move(program)] {
        try {
            outcome->result = runLinuxBaseProgramBlocking(program);
        } catch (...) {
            // An exception leaving the thread function would terminate the process, so it is
            // carried over and rethrown in the coroutine.
            outcome->failure = std::current_exception();
        }
        // Set last, since the coroutine reads result and failure once it sees this event.
        outcome->done.set();
    }).detach();
    auto waiting = outcome->done.waitUnlessCancelled();
    co_await std::move(waiting);
    if (!outcome->done.isSet()) throw std::system_error(ECANCELED, std::generic_category(), "cancelled");
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    co_return outcome->result;
}

} // namespace morvane
