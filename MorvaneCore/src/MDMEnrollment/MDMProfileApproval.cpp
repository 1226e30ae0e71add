#include "MorvaneCore/MDMEnrollment/MDMProfileApproval.h"

#include <map>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Guests/MacVMSurfaceHost.h"
#include "MorvaneCore/MDMEnrollment/MDMDiagnosticsRecorder.h"
#include "MorvaneCore/MDMEnrollment/MDMOrchestrationError.h"
#include "MorvaneCore/MDMEnrollment/MDMTextRecognition.h"

namespace morvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

MDMApprovalClock MDMApprovalClock::monotonic() {
    return {[] { return Clock::now(); },
            [](Clock::duration pause) -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, pause);
                boost::system::error_code ignored; // a pause ends early on cancellation, never fails
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }};
}

namespace {

using Action = UAMDMApprovalAction;

std::vector<std::string> approvalTexts(const std::vector<RecognizedLine>& lines) {
    std::vector<std::string> texts;
    for (const auto& line : lines)
        texts.push_back(line.text);
    return texts;
}

std::string approvalPoint(const Point& point) {
    return "(" + std::to_string(point.x) + ", " + std::to_string(point.y) + ")";
}

// One approval run's state; nothing outlives the call.
class ProfileApprovalRun {
public:
    ProfileApprovalRun(MDMProfileApprovalContext& context, ProfileTarget profile,
                       std::function<asio::awaitable<bool>()> isComplete)
        : c_(context), profile_(std::move(profile)), isComplete_(std::move(isComplete)) {}

    asio::awaitable<void> run(double timeoutSeconds) {
        password_ = c_.resolveAgentPassword();
        const auto start = c_.clock.now();
        const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(std::max(timeoutSeconds, 0.0)));
        nextGuestCheck_ = start;
        nextPaneAttempt_ = start;
        while (c_.clock.now() < deadline)
            if (co_await cycle()) co_return;
        co_await giveUp();
    }

private:
    void frame(const std::optional<std::vector<std::uint8_t>>& jpeg, const std::vector<RecognizedLine>& lines,
               const std::string& state, bool acted) {
        if (c_.recorder) c_.recorder->recordFrame(jpeg, approvalTexts(lines), state, acted);
    }
    void step(const std::string& message) {
        if (c_.recorder) c_.recorder->step(message);
    }
    asio::awaitable<void> pause(Clock::duration length) { co_await c_.clock.sleep(length); }
    // Inputs are built as named values before the suspension: g++ 12 destroys a braced temporary
    // in a co_await argument twice.
    asio::awaitable<void> send(MacVMSurfaceInput input) {
        co_await c_.surface.send(c_.target.name, std::move(input));
    }
    asio::awaitable<void> click(const Point& at, std::int64_t count) {
        MacVMSurfaceInput input{MacVMSurfaceInput::Click{at.x, at.y, MacVMSurfaceInput::Button::left, count}};
        co_await send(std::move(input));
    }
    static bool aged(const std::optional<Clock::time_point>& last, Clock::time_point now,
                     Clock::duration gap) {
        return !last || now - *last >= gap;
    }

    // True when the guest reported the approval.
    asio::awaitable<bool> cycle() {
        const std::optional<std::vector<std::uint8_t>> capture = co_await c_.surface.capture(c_.target.name);
        if (!capture) {
            frame(std::nullopt, {}, "no-capture", false);
            co_await pause(500ms);
            co_return false;
        }
        size_ = imageSize(*capture).value_or(PixelSize{1920, 1200});
        const std::vector<RecognizedLine> lines = co_await c_.recognizer.recognizeTextLines(*capture);
        lastCapture_ = capture;
        lastLines_ = lines;
        const Action action = uamdmApprovalAction(lines, profile_);
        const std::string label = stateLabel(action);
        if (!std::holds_alternative<Action::Authenticate>(action.value) &&
            !std::holds_alternative<Action::Unknown>(action.value))
            approvalScreenSeen_ = true;

        if (c_.clock.now() >= nextGuestCheck_) {
            nextGuestCheck_ = c_.clock.now() + 3s;
            if (co_await isComplete_()) {
                frame(capture, lines, "complete-" + label, false);
                step(profile_.displayName + ": confirmed complete by guest state " + "(screen read as " +
                     label + ")");
                co_return true;
            }
        }
        if (co_await act(action, label, *capture, lines)) co_return false;
        frame(capture, lines, label, false);
        co_await pause(400ms);
        co_return false;
    }

    // True when the action ended the cycle.
    asio::awaitable<bool> act(const Action& action, const std::string& label,
                              const std::vector<std::uint8_t>& capture,
                              const std::vector<RecognizedLine>& lines) {
        const auto now = c_.clock.now();
        if (const auto* row = std::get_if<Action::OpenEnrollmentProfile>(&action.value)) {
            if (rowClicks_ >= 4 || !aged(lastRowClick_, now, 4s)) co_return false;
            lastRowClick_ = now;
            const Point at = clickPoint(row->row, size_.width, size_.height);
            step("double-click enrollment row at " + approvalPoint(at));
            co_await click(at, 2);
            frame(capture, lines, label, true);
            ++rowClicks_;
            co_await pause(900ms);
            co_return true;
        }
        if (const auto* install = std::get_if<Action::Install>(&action.value)) {
            if (installClicks_ > 3 || !aged(lastInstallClick_, now, 4s)) co_return false;
            lastInstallClick_ = now;
            const Point at = clickPoint(install->button, size_.width, size_.height);
            step("click Enroll/Install at " + approvalPoint(at));
            // The first click may only bring the window forward.
            co_await click(at, 1);
            co_await pause(1200ms);
            co_await click(at, 1);
            frame(capture, lines, label, true);
            ++installClicks_;
            co_await pause(900ms);
            co_return true;
        }
        if (const auto* sheet = std::get_if<Action::Authenticate>(&action.value)) {
            const std::int64_t attempts = sheetAttempts_[sheet->sheet];
            const auto last = sheetLastAttempt_.find(sheet->sheet);
            const bool rested = last == sheetLastAttempt_.end() || now - last->second >= 6s;
            if (attempts > 4 || !rested) co_return false;
            co_await answerSheet(*sheet, label, capture, lines);
            co_return true;
        }
        if (const auto* failed = std::get_if<Action::InstallFailed>(&action.value)) {
            frame(capture, lines, "install-failed", false);
            step(profile_.displayName + ": macOS reported an install failure on screen");
            co_await captureGuestMDMState(c_.engine, c_.target, c_.recorder, "install-failed");
            co_await recordMDMApprovalDiagnostic(c_.engine, c_.bundle, c_.target, capture, lines,
                                                 "macOS showed an install-failure alert", c_.recorder);
            throw MDMOrchestrationError(MDMOrchestrationError::Kind::profileInstallRejected,
                                        boundedGuestOutput(failed->screenText, "", 600));
        }
        if (std::holds_alternative<Action::Installed>(action.value)) {
            frame(capture, lines, "installed", false);
            step(profile_.displayName + ": shown as installed — re-asking the guest");
            nextGuestCheck_ = Clock::time_point::min();
            co_return false;
        }
        if (approvalScreenSeen_ || now < nextPaneAttempt_) co_return false;
        const std::string candidate = deviceManagementPaneCandidates[paneAttempts_ % 3];
        try {
            co_await runMDMGuest(c_.engine, c_.target, "open " + mdmShellQuoted(candidate));
        } catch (const std::exception&) {
            // The attempt counts all the same; the next candidate comes 20 s later.
        }
        step("opened Device Management pane candidate: " + candidate);
        nextPaneAttempt_ = c_.clock.now() + 20s;
        frame(capture, lines, label, false);
        ++paneAttempts_;
        co_await pause(400ms);
        co_return true;
    }

    asio::awaitable<void> answerSheet(const Action::Authenticate& sheet, const std::string& label,
                                      const std::vector<std::uint8_t>& capture,
                                      const std::vector<RecognizedLine>& lines) {
        const std::int64_t attempt = ++sheetAttempts_[sheet.sheet];
        sheetLastAttempt_[sheet.sheet] = c_.clock.now();
        const std::string key = "\"" + sheet.sheet + "\"";
        const Point at = clickPoint(sheet.passwordField, size_.width, size_.height);
        step("answer " + key + " sheet (attempt " + std::to_string(attempt) +
             "): " + "focus+click field at " + approvalPoint(at));
        co_await click(at, 1);
        co_await pause(1200ms);
        co_await click(at, 1);
        co_await pause(500ms);
        MacVMSurfaceInput typing{MacVMSurfaceInput::Text{password_}};
        co_await send(std::move(typing));
        co_await pause(700ms);
        // The field's label goes once the field holds text; a label still there means the
        // keystrokes went elsewhere, and submitting would send an empty password.
        bool landed = false;
        if (const auto after = co_await c_.surface.capture(c_.target.name))
            landed = !passwordFieldBox(co_await c_.recognizer.recognizeTextLines(*after));
        step(key + " attempt " + std::to_string(attempt) +
             ": password landed in field=" + (landed ? "true" : "false"));
        if (landed) {
            MacVMSurfaceInput submit{MacVMSurfaceInput::Key{"return"}};
            co_await send(std::move(submit));
        } else
            step(key + ": keystrokes did not reach the field — the sheet is likely not " +
                 "key. Retrying rather than submitting empty.");
        frame(capture, lines, label, true);
        co_await pause(900ms);
    }

    asio::awaitable<void> giveUp() {
        std::string sentence;
        if (c_.recorder && c_.recorder->allFramesBlank()) {
            sentence =
                "every approval capture recognized no text — the guest framebuffer appears blank to the host "
                "surface rather than showing an unrecognized screen";
        } else {
            std::string answered;
            for (const auto& [key, count] : sheetAttempts_) // a map: keys ascending
                answered += (answered.empty() ? "" : ", ") + key + "\u00D7" + std::to_string(count);
            sentence =
                "expected Device Management approval state was not reached (password sheets answered: " +
                (answered.empty() ? std::string("none") : answered) + ")";
        }
        const auto file = co_await recordMDMApprovalDiagnostic(c_.engine, c_.bundle, c_.target, lastCapture_,
                                                               lastLines_, sentence, c_.recorder);
        const std::string note = file ? "; diagnostic: " + file->parent_path().string()
                                      : std::string("; diagnostic capture also failed");
        throw MDMOrchestrationError(MDMOrchestrationError::Kind::enrollmentNotApproved, sentence + note);
    }

    MDMProfileApprovalContext& c_;
    ProfileTarget profile_;
    std::function<asio::awaitable<bool>()> isComplete_;
    std::string password_;
    PixelSize size_{1920, 1200};
    std::optional<Clock::time_point> lastRowClick_;
    std::optional<Clock::time_point> lastInstallClick_;
    std::int64_t rowClicks_ = 0;
    std::int64_t installClicks_ = 0;
    std::int64_t paneAttempts_ = 0;
    std::map<std::string, std::int64_t> sheetAttempts_;
    std::map<std::string, Clock::time_point> sheetLastAttempt_;
    Clock::time_point nextGuestCheck_;
    Clock::time_point nextPaneAttempt_;
    bool approvalScreenSeen_ = false;
    std::optional<std::vector<std::uint8_t>> lastCapture_;
    std::vector<RecognizedLine> lastLines_;
};

} // namespace

asio::awaitable<void> installProfileViaComputerUse(MDMProfileApprovalContext context, ProfileTarget profile,
                                                   double approvalTimeoutSeconds,
                                                   std::function<asio::awaitable<bool>()> isComplete) {
    ProfileApprovalRun run(context, std::move(profile), std::move(isComplete));
    co_await run.run(approvalTimeoutSeconds);
}

} // namespace morvane
