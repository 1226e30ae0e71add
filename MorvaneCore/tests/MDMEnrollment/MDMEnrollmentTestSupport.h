#pragma once

// Stand-ins for the enrollment's neighbours: a guest whose shell answers from fixtures, a clock
// whose pauses only move it on, a recogniser that reads scripted lines, and a surface that shows
// scripted screens. Real peers (Xvfb, the fake settings window, XTest) are in
// MDMEnrollmentXPeers.h.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Guests/MacVMSurfaceHost.h"
#include "MorvaneCore/MDMEnrollment/MDMProfileApproval.h"
#include "MorvaneCore/MDMEnrollment/MDMTextRecognition.h"

namespace morvane::testing {

// Answers each command with the result of the first rule whose needle the command contains;
// a rule without a result stands for a guest whose exec channel cannot open. Unmatched
// commands exit 0 with no output.
class MDMScriptedEngine : public MacVMEngine {
public:
    struct Rule {
        std::string needle;
        std::optional<MacVMRunResult> result;
    };
    std::vector<Rule> rules;
    std::vector<std::string> commands;
    std::vector<std::optional<std::uint64_t>> timeouts;

    boost::asio::awaitable<void> setEvictionRanker(EvictionRanker) override { co_return; }
    boost::asio::awaitable<BaseRecipeCheck> reprovisionStaleBaseIfNeeded(MacVMBase) override {
        co_return BaseRecipeCheck{};
    }
    boost::asio::awaitable<MacVMRunResult> run(std::string, std::string command, std::optional<std::string>,
                                               std::map<std::string, std::string>, bool,
                                               std::optional<std::uint64_t> timeoutNanos) override {
        commands.push_back(command);
        timeouts.push_back(timeoutNanos);
        for (const auto& rule : rules) {
            if (command.find(rule.needle) == std::string::npos) continue;
            if (!rule.result) throw MacVMError(MacVMError::Kind::agentUnavailable, "no exec channel");
            co_return *rule.result;
        }
        co_return MacVMRunResult{};
    }
};

// Starts at an arbitrary point; every pause moves it on by its length at once.
struct MDMManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));

    MDMApprovalClock clock() const {
        auto current = now;
        return {[current] { return *current; },
                [current](std::chrono::steady_clock::duration pause) -> boost::asio::awaitable<void> {
                    *current += pause;
                    co_return;
                }};
    }
    double seconds() const { return std::chrono::duration<double>(now->time_since_epoch()).count(); }
};

// A capture's bytes are the name of the screen it shows; the recogniser reads that name's lines.
class MDMScriptedRecognizer : public MDMTextRecognizer {
public:
    std::map<std::string, std::vector<RecognizedLine>> screens;
    boost::asio::awaitable<std::vector<RecognizedLine>>
    recognizeTextLines(std::vector<std::uint8_t> jpeg) override {
        const auto found = screens.find(std::string(jpeg.begin(), jpeg.end()));
        co_return found == screens.end() ? std::vector<RecognizedLine>{} : found->second;
    }
};

// Shows `screen` (none: the capture fails); each input is recorded and then handed to `onInput`,
// which may change the screen.
class MDMScriptedSurface : public MacVMSurfaceHost {
public:
    std::optional<std::string> screen;
    std::vector<MacVMSurfaceInput> inputs;
    std::function<void(MDMScriptedSurface&, const MacVMSurfaceInput&)> onInput;
    int captures = 0;

    boost::asio::awaitable<void> attach(std::string, std::any) override { co_return; }
    boost::asio::awaitable<void> detach(std::string) override { co_return; }
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> capture(std::string) override {
        ++captures;
        if (!screen) co_return std::nullopt;
        co_return std::vector<std::uint8_t>(screen->begin(), screen->end());
    }
    boost::asio::awaitable<void> send(std::string, MacVMSurfaceInput input) override {
        inputs.push_back(input);
        if (onInput) onInput(*this, input);
        co_return;
    }
    boost::asio::awaitable<std::optional<Point>> cursorPosition(std::string) override {
        co_return std::nullopt;
    }
};

} // namespace morvane::testing
