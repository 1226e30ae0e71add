#pragma once
// What the sign-in scenarios share around the real components: a wall clock the test moves by
// hand, a browser stand-in that opens every URL with `curl -sL` as a supervised child, and the
// scan of logs and command lines for values that must never show there.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Process/ProcessSpec.h"

namespace morvane::testing {

// A wall clock frozen at the real time it was made, moved only by `advance`. Starting at the
// real time keeps the expiries it stamps far from the real clock's, which a CLI reading a login
// file compares against.
class HandWallClock {
public:
    using time_point = std::chrono::system_clock::time_point;

    time_point now() const {
        std::lock_guard guard(state_->mutex);
        return state_->now;
    }
    void advance(std::chrono::system_clock::duration by) {
        std::lock_guard guard(state_->mutex);
        state_->now += by;
    }
    // A clock function for the components under test; copies read this clock.
    std::function<time_point()> function() const {
        return [state = state_] {
            std::lock_guard guard(state->mutex);
            return state->now;
        };
    }

private:
    struct State {
        mutable std::mutex mutex;
        time_point now = std::chrono::system_clock::now();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The command line of a live process, its arguments joined by spaces; empty once it is gone.
inline std::string commandLineOf(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), {});
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// The command line of a child just launched, once its program has taken over: right after the
// launch the kernel may still be setting the new program up and shows none. The child (curl)
// needs the listener to answer before it can end, and the listener answers on the thread that
// calls this, so the child cannot be gone before its command line shows.
inline std::string commandLineOfExecuted(int pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string line = commandLineOf(pid);
    while (line.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        line = commandLineOf(pid);
    }
    return line;
}

// The value of one variable of a live process's environment, when it has it.
inline std::optional<std::string> environmentVariableOf(int pid, const std::string& name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(file, entry, '\0'))
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    return std::nullopt;
}

// A browser for the sign-in: every URL it is asked to open goes to `curl -sL`, launched through
// the process host as a sign-in opener is, so that the vendor's redirect is followed to the
// listener the way a browser would. What curl printed and its command line (read while it ran)
// are kept per URL.
class CurlBrowser {
public:
    struct Visit {
        std::string url;
        std::string commandLine;
        std::string output;
        bool finished = false;
    };

    CurlBrowser(boost::asio::any_io_executor executor, ProcessHost& host)
        : state_(std::make_shared<State>(std::move(executor), host)) {}

    // The opener for the broker: returns at once, curl runs on the executor.
    std::function<void(std::string, std::function<void(ClaudeCredentialBroker::PageNews)>)> opener() const {
        return [state = state_](std::string url, std::function<void(ClaudeCredentialBroker::PageNews)>) {
            std::size_t index = 0;
            {
                std::lock_guard guard(state->mutex);
                index = state->visits.size();
                state->visits.push_back(Visit{url, {}, {}, false});
            }
            boost::asio::co_spawn(state->executor, visit(state, index, std::move(url)),
                                  boost::asio::detached);
        };
    }

    std::vector<Visit> visits() const {
        std::lock_guard guard(state_->mutex);
        return state_->visits;
    }

private:
    struct State {
        State(boost::asio::any_io_executor e, ProcessHost& h) : executor(std::move(e)), host(h) {}
        boost::asio::any_io_executor executor;
        ProcessHost& host;
        mutable std::mutex mutex;
        std::vector<Visit> visits;
    };

    static boost::asio::awaitable<void> visit(std::shared_ptr<State> state, std::size_t index,
                                              std::string url) {
        ProcessSpec spec;
        spec.executable = "/usr/bin/curl";
        spec.args = {"-sL", "--max-time", "30", url};
        spec.cwd = std::filesystem::temp_directory_path().string();
        std::string output;
        std::string commandLine;
        try {
            std::shared_ptr<ProcessHandle> child = co_await state->host.launch(spec);
            commandLine = commandLineOfExecuted(child->processID());
            while (std::optional<std::string> line = co_await child->stdoutLines().next())
                output += *line + "\n";
            co_await child->termination();
        } catch (const std::exception& error) {
            output += std::string("(curl failed: ") + error.what() + ")";
        }
        std::lock_guard guard(state->mutex);
        Visit& v = state->visits[index];
        v.commandLine = std::move(commandLine);
        v.output = std::move(output);
        v.finished = true;
    }

    std::shared_ptr<State> state_;
};

// Whether `secret` occurs in `text` as a whole value: not as a piece of a longer run of
// URL-safe Base64, so that a short token such as "A1" is not found inside a random state.
inline bool showsValue(std::string_view text, std::string_view secret) {
    const auto partOfValue = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    };
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
        const bool openBefore = at == 0 || !partOfValue(text[at - 1]);
        const std::size_t end = at + secret.size();
        const bool openAfter = end == text.size() || !partOfValue(text[end]);
        if (openBefore && openAfter) return true;
    }
    return false;
}

// Fails the test for each of `secrets` that shows in one of the captured log records or in one
// of the command lines.
inline void expectNoSecretShown(const std::vector<std::string>& secrets,
                                const std::vector<LogRecord>& records,
                                const std::vector<std::string>& commandLines) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (const LogRecord& record : records)
            EXPECT_FALSE(showsValue(record.message, secret))
                << "a secret reached the log (" << logCategoryName(record.category) << ")";
        for (const std::string& line : commandLines)
            EXPECT_FALSE(showsValue(line, secret)) << "a secret reached a command line";
    }
}

} // namespace morvane::testing
