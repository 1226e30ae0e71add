/*
 * Watches shell commands and WebSockets in the background and turns their output into texts for
 * the run's sink. A call is validated, passes the approval gate, starts a source, is entered in
 * the active table and gets a pump task. The pump appends events, a timer joins them into batches,
 * and a delivery task hands these to the sink. A monitor ends when its source closes, its timeout
 * lapses, it produces too many events or everything is torn down; the first of these makes the
 * others no-ops. The tasks share their state on one strand instead of under a lock.
 */
#include "MorvaneCore/Backends/ClaudeCode/ClaudeMonitors.h"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Net/WebSocketClient.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Makes an awaited timer return its error code instead of throwing, so a cancelled wait is an
// ordinary result.
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view unavailableReply = "Monitoring isn't available in this session.";
constexpr std::string_view oneSourceReply =
    "Pass exactly one source: `command` (a shell command) OR `ws` (a WebSocket URL).";
constexpr std::string_view invalidURLReply =
    "Invalid WebSocket URL \xE2\x80\x94 pass a ws:// or wss:// URL in `ws.url`.";
constexpr std::string_view terminatedReply = "Session terminated.";
constexpr std::string_view armedTail =
    "new turn in this chat \xE2\x80\x94 you don't need to wait, just end your "
    "turn and you'll be re-invoked when it fires. ";

// Selects the cause named in the end notice. Overflow isn't listed because it sends a notice of
// its own, and teardown sends none.
enum class EndReason { sourceEnded, timedOut };

// Never inherited by what a monitor runs on the host, whatever the engine's own environment.
const std::set<std::string>& withheldKeys() {
    static const std::set<std::string> keys = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY"};
    return keys;
}

std::string tooManyReply() {
    return "Too many monitors are already running (max " + std::to_string(ClaudeMonitors::maxRunning) +
           "). Let one finish before arming another.";
}

std::string overflowNotice(const std::string& id) {
    return "[monitor " + id + " stopped: it produced more than " + std::to_string(ClaudeMonitors::maxEvents) +
           " events. If you still need this signal, re-arm morvane_monitor with a tighter filter so it "
           "emits only the lines you'd act on.]";
}

} // namespace

// State of one monitor, shared by its pump, timers and delivery task. Those tasks hold it
// strongly, so it outlives its removal from the active table until the last of them is done.
struct ClaudeMonitors::MonitorRun {
    using Source = std::variant<std::shared_ptr<ProcessHandle>, std::shared_ptr<WebSocketClient>>;

    MonitorRun(std::string id, Source source, std::string description,
               std::optional<std::string> pinnedContainerName, asio::any_io_executor strand)
        : id(std::move(id)), source(std::move(source)), isWebSocket(this->source.index() == 1),
          description(std::move(description)), pinnedContainerName(std::move(pinnedContainerName)),
          timeout(strand), flush(strand) {}

    // Empty until registerRun assigns it; afterwards it is the key in the active table.
    std::string id;
    Source source;
    // Initialised from the member `source`, since the constructor parameter has been moved from by
    // then. It must therefore stay declared after `source`.
    bool isWebSocket;
    // The label: the first argument of every sink call.
    std::string description;
    // The name ensureRunning returned. While it is set, one finishBookkeeping call is owed for it;
    // it stays empty for WebSockets and for commands started without that hold.
    std::optional<std::string> pinnedContainerName;
    std::vector<std::string> pending;
    // True from the first event of a batch until its flush runs, so a burst of events shares one
    // timer.
    bool flushScheduled = false;
    // Events offered so far, the one that overflows included.
    std::int64_t delivered = 0;
    bool stopped = false;
    // Keeps the hold on the container from being given back twice when several ending paths reach
    // releaseContainer.
    bool containerReleased = false;
    asio::steady_timer timeout;
    asio::steady_timer flush;
    // Texts taken for the sink and not yet handed over, in order; `delivering` while a task
    // hands them over one by one.
    std::deque<std::string> outbox;
    bool delivering = false;
};

// The operations, as static bodies: every task they start holds the monitors weakly.
struct ClaudeMonitors::Bodies {
    using Ptr = std::shared_ptr<ClaudeMonitors>;
    using Weak = std::weak_ptr<ClaudeMonitors>;
    using Run = std::shared_ptr<MonitorRun>;

    // Applies to the monitors as a whole: monitors armed earlier deliver to the new sink from now
    // on, while the new context reaches only commands whose arming reads it afterwards.
    static asio::awaitable<void> takeRun(Ptr self, MonitorEventSink sink, ClaudeMonitorSpawnContext context) {
        self->checkOnStrand();
        self->sink_ = std::move(sink);
        self->spawnContext_ = std::move(context);
        co_return;
    }

    // -----------------------------------------------------------------------------------------
    // Arming.

    static asio::awaitable<std::string> call(Ptr self, MCPToolRecords::MonitorCall call, Gate gate) {
        self->checkOnStrand();
        try {
            // Awaited inside the try, so an exception from the gate or a later step becomes a
            // reply the agent can read instead of a failed tool call.
            co_return co_await arm(self, std::move(call), std::move(gate));
        } catch (...) {
            logDroppedError(LogCategory::backend, "A monitor could not be armed");
            co_return "Couldn't start the monitor: " + describe(std::current_exception());
        }
    }

    static asio::awaitable<std::string> arm(Ptr self, MCPToolRecords::MonitorCall call, Gate gate) {
        if (self->tornDown_) co_return std::string(terminatedReply);
        if (!self->sink_ || !self->spawnContext_ || !gate) co_return std::string(unavailableReply);
        const std::string command = text::trimmed(call.command);
        const std::string url = call.wsURL ? text::trimmed(*call.wsURL) : std::string();
        // Equal answers mean both sources are blank or both are given, and either is refused. With
        // command "  " and a URL the tests give true and false, so the call goes on as a
        // WebSocket.
        if (command.empty() == url.empty()) co_return std::string(oneSourceReply);
        // Calls still being armed count too, because the gate can suspend them. With maxRunning -
        // 1 monitors active, a first call gets in and raises `arming_` to 1; a second one then
        // sees maxRunning and is refused, even though the first isn't in the table yet.
        if (self->activeMonitors_.size() + self->arming_ >= maxRunning) co_return tooManyReply();

        ++self->arming_;
        // Lowers the count on every way out: success, refusal or exception. The reference stays
        // valid because the frame's `self` outlives this local.
        struct Armed {
            std::size_t& count;
            ~Armed() { --count; }
        } armed{self->arming_};
        if (!url.empty())
            co_return co_await armWebSocket(self, url, std::move(call.wsProtocols), call.description,
                                            call.persistent, call.timeoutMs, std::move(gate));
        co_return co_await armCommand(self, command, call.description, call.persistent, call.timeoutMs,
                                      std::move(gate));
    }

    // The gate's answer: the input it approved, or the refusal for the agent.
    static std::variant<JSONValue, std::string> approved(const MCPToolRecords::Reply& reply) {
        if (const auto* deny = reply.as<MCPToolRecords::Reply::Deny>())
            return "The monitor was not armed: " + deny->message;
        return reply.as<MCPToolRecords::Reply::Allow>()->updatedInput;
    }

    // What was approved runs, so a command the user edited on the way is the one watched.
    static std::string approvedText(const JSONValue& input, const char* key, std::string asked) {
        const JSONValue* value = input[key];
        const std::string* text = value ? value->stringValue() : nullptr;
        // A missing key, a value that isn't a string or a blank one falls back to what was asked.
        // If "make" was asked and the input holds " make test ", the result is "make test".
        if (!text || text::trimmed(*text).empty()) return asked;
        return text::trimmed(*text);
    }

    static asio::awaitable<std::string> armCommand(Ptr self, std::string command, std::string description,
                                                   bool persistent, std::optional<std::int64_t> timeoutMs,
                                                   Gate gate) {
        std::string label = text::trimmed(description);
        // Settled before the gate is asked, because the approval request carries the label as its
        // description.
        if (label.empty()) label = commandLabel(command);

        // The gate is asked about a Bash call with this command, so the decision concerns what
        // will run and not the monitor around it.
        MCPToolRecords::ApprovalCall asked{
            .toolName = "Bash",
            .input = JSONValue::object({{"command", command}, {"description", label}}),
            .toolUseID = std::nullopt};
        const auto decision = approved(co_await gate(std::move(asked)));
        if (const auto* refusal = std::get_if<std::string>(&decision)) co_return *refusal;
        command = approvedText(std::get<JSONValue>(decision), "command", std::move(command));
        // The gate may have been suspended for a long time, so teardown is checked again before
        // anything is started.
        if (self->tornDown_) co_return std::string(terminatedReply);

        // A copy, because takeRun may replace the stored context while one of the awaits below is
        // suspended.
        const ClaudeMonitorSpawnContext context = *self->spawnContext_;
        std::optional<std::string> pin;
        if (context.cspec && self->containerManager_) {
            try {
                pin = co_await self->containerManager_->ensureRunning(*context.cspec);
            } catch (...) {
                // Without a ready container the command still starts, only without a hold on it.
                logDroppedError(LogCategory::backend, "A monitor's container could not be made ready");
            }
        }
        std::shared_ptr<ProcessHandle> handle;
        try {
            handle = co_await spawnMonitorProcess(self, command, context);
        } catch (...) {
            const std::string why = describe(std::current_exception());
            // No MonitorRun exists yet to carry the hold, so it has to be given back by hand here.
            if (pin && self->containerManager_) self->containerManager_->finishBookkeeping(*pin);
            co_return "Couldn't start the monitor: " + why;
        }
        auto run = std::make_shared<MonitorRun>(std::string(), handle, std::move(label), std::move(pin),
                                                self->strand_);
        // Teardown can also run while the process is being spawned, and it couldn't stop this one,
        // which isn't in the table yet. Nothing suspends between this check and registerRun, so no
        // teardown can slip in between them.
        if (self->tornDown_) {
            stopSource(*run);
            releaseContainer(*self, *run);
            co_return std::string(terminatedReply);
        }
        const std::string id = registerRun(*self, run);
        asio::co_spawn(self->strand_, drainStderr(handle->stderrLines()), asio::detached);
        // `self` converts to the weak pointer that pumpMonitor takes, so a command that runs for
        // hours doesn't keep the monitors alive.
        asio::co_spawn(self->strand_, pumpMonitor(self, run, handle, persistent, timeoutMs), asio::detached);
        co_return "Monitor armed (" + id + "): watching \"" + run->description +
            "\". Each batch of output arrives as a " + std::string(armedTail) +
            (persistent ? "It runs until the command exits or the session ends"
                        : "It runs until the command exits, the timeout lapses, or the session ends") +
            ".";
    }

    static asio::awaitable<std::string> armWebSocket(Ptr self, std::string urlText,
                                                     std::vector<std::string> protocols,
                                                     std::string description, bool persistent,
                                                     std::optional<std::int64_t> timeoutMs, Gate gate) {
        // Parsed before the gate, so a malformed URL is refused without asking for approval.
        std::optional<WebSocketURL> url = WebSocketURL::parse(urlText);
        if (!url) co_return std::string(invalidURLReply);
        std::string label = text::trimmed(description);
        if (label.empty()) label = url->host.empty() ? "websocket" : url->host;

        MCPToolRecords::ApprovalCall asked{.toolName = "WebFetch",
                                           .input = JSONValue::object({{"url", urlText}}),
                                           .toolUseID = std::nullopt};
        const auto decision = approved(co_await gate(std::move(asked)));
        if (const auto* refusal = std::get_if<std::string>(&decision)) co_return *refusal;
        const std::string approvedURL = approvedText(std::get<JSONValue>(decision), "url", urlText);
        // Only an edited URL needs parsing again; one that comes back unchanged uses the result
        // from above.
        if (approvedURL != urlText) {
            url = WebSocketURL::parse(approvedURL);
            if (!url) co_return std::string(invalidURLReply);
        }
        if (self->tornDown_) co_return std::string(terminatedReply);

        // Nothing is awaited from here to the reply, so the agent hears "armed" before the
        // connection is known to work. A failed connection shows up later, when receive throws in
        // the pump and the end notice goes out.
        auto socket = WebSocketClient::create(self->strand_, std::move(*url), std::move(protocols));
        auto run = std::make_shared<MonitorRun>(std::string(), socket, std::move(label), std::nullopt,
                                                self->strand_);
        const std::string id = registerRun(*self, run);
        asio::co_spawn(self->strand_, pumpMonitorWebSocket(self, run, socket, persistent, timeoutMs),
                       asio::detached);
        co_return "Monitor armed (" + id + "): watching WebSocket \"" + run->description +
            "\". Each text frame arrives as a " + std::string(armedTail) +
            (persistent ? "It runs until the socket closes or the session ends"
                        : "It runs until the socket closes, the timeout lapses, or the session ends") +
            ".";
    }

    static std::string registerRun(ClaudeMonitors& self, const Run& run) {
        // Counts up before use, so the first id is "mon-1". The sequence isn't reset when monitors
        // end, so a notice about an old monitor can't be mistaken for a newer one.
        run->id = "mon-" + std::to_string(++self.monitorSeq_);
        self.activeMonitors_[run->id] = run;
        return run->id;
    }

    static asio::awaitable<std::shared_ptr<ProcessHandle>>
    spawnMonitorProcess(Ptr self, std::string command, ClaudeMonitorSpawnContext context) {
        if (context.containerName && self->containerManager_) {
            std::vector<std::string> argv = CommandInterceptor::agentShellArgv(command, self->settings_);
            co_return co_await self->containerManager_->exec(*context.containerName, context.workdir,
                                                             context.env, std::move(argv), context.uid,
                                                             context.gid);
        }
        // As a host command runs, less its credentials: the user's login zsh unless the agent
        // shell is chosen and shipped. No hook variables: the login zsh runs no report hooks.
        std::vector<std::string> argv = CommandInterceptor::hostShellArgv(command, false, self->settings_);
        ProcessSpec spec;
        // Needs a non-empty argv: for {a, b, c} the executable is a and the arguments are b and c.
        spec.executable = argv.front();
        spec.args.assign(argv.begin() + 1, argv.end());
        spec.cwd = context.workdir;
        spec.env = context.env;
        spec.stdinMode = StdinMode::closed;
        spec.removeFromEnvironment = withheldKeys();
        co_return co_await self->processHost_.launch(std::move(spec));
    }

    // Standard error is no event, but a pipe nobody reads would stop the command once full.
    static asio::awaitable<void> drainStderr(LineStream lines) {
        try {
            for (;;) {
                const std::optional<std::string> line = co_await lines.next();
                if (!line) break;
            }
        } catch (...) {
            logDroppedError(LogCategory::process, "A monitor's standard error ended with an error");
        }
    }

    // -----------------------------------------------------------------------------------------
    // Pumping.

    static void startTimeout(Ptr self, const Run& run, bool persistent,
                             std::optional<std::int64_t> timeoutMs) {
        // A persistent monitor gets no timer, which leaves its source, the event limit or teardown
        // to end it.
        if (persistent) return;
        run->timeout.expires_after(std::chrono::milliseconds(effectiveTimeoutMs(timeoutMs)));
        asio::co_spawn(self->strand_, timeOut(self, run), asio::detached);
    }

    static asio::awaitable<void> timeOut(Weak weak, Run run) {
        const auto [error] = co_await run->timeout.async_wait(tupled);
        // An error means the timer was cancelled because the monitor ended in another way first,
        // so there is nothing left to stop.
        if (error) co_return;
        Ptr self = weak.lock();
        if (!self) co_return;
        co_await stopMonitor(self, run, EndReason::timedOut);
    }

    // Reads the command's output line by line. It locks the monitors only while handling a line,
    // so they can be destroyed while it waits; their destructor then cancels this stream.
    static asio::awaitable<void> pumpMonitor(Weak weak, Run run, std::shared_ptr<ProcessHandle> handle,
                                             bool persistent, std::optional<std::int64_t> timeoutMs) {
        if (Ptr self = weak.lock()) startTimeout(self, run, persistent, timeoutMs);
        LineStream lines = handle->stdoutLines();
        for (;;) {
            // Fresh in each round, so a read that throws leaves it empty and takes the same way
            // out as the end of the stream.
            std::optional<std::string> line;
            try {
                line = co_await lines.next();
            } catch (...) {
                // A stream that fails has ended all the same.
                logDroppedError(LogCategory::process, "A monitor's output ended with an error");
            }
            if (!line) break;
            Ptr self = weak.lock();
            if (!self) co_return;
            // False means the monitor was ended elsewhere or has just overflowed. Whatever notice
            // is due is dealt with there, so the pump leaves without calling finishMonitor.
            if (!appendMonitorLine(self, run, text::repairedUTF8(*line))) {
                run->timeout.cancel();
                co_return;
            }
        }
        run->timeout.cancel();
        // Also reached when stopMonitor has cancelled the stream; `stopped` is set by then, so
        // finishMonitor returns without a second notice.
        if (Ptr self = weak.lock()) finishMonitor(*self, run, EndReason::sourceEnded);
    }

    static asio::awaitable<void> pumpMonitorWebSocket(Weak weak, Run run,
                                                      std::shared_ptr<WebSocketClient> socket,
                                                      bool persistent,
                                                      std::optional<std::int64_t> timeoutMs) {
        if (Ptr self = weak.lock()) startTimeout(self, run, persistent, timeoutMs);
        for (;;) {
            std::string event;
            try {
                const WebSocketClient::Message message = co_await socket->receive();
                // Binary content isn't passed on, only its size: a frame of 512 bytes becomes the
                // event "[binary frame, 512 bytes]".
                event = message.kind == WebSocketClient::Message::Kind::text
                            ? message.data
                            : "[binary frame, " + std::to_string(message.data.size()) + " bytes]";
            } catch (...) {
                break; // closed, dropped or never connected: the socket has ended
            }
            Ptr self = weak.lock();
            if (!self) co_return;
            if (!appendMonitorLine(self, run, std::move(event))) {
                run->timeout.cancel();
                co_return;
            }
        }
        run->timeout.cancel();
        if (Ptr self = weak.lock()) finishMonitor(*self, run, EndReason::sourceEnded);
    }

    // -----------------------------------------------------------------------------------------
    // Collecting, batching and ending.

    static bool appendMonitorLine(Ptr self, const Run& run, std::string event) {
        // The return value tells the pump whether to go on reading.
        if (run->stopped || !isActive(*self, *run)) return false;
        ++run->delivered;
        // Exactly maxEvents events are accepted; the next one makes `delivered` maxEvents + 1 and
        // ends the monitor below.
        if (run->delivered <= maxEvents) {
            run->pending.push_back(std::move(event));
            if (!run->flushScheduled) {
                run->flushScheduled = true;
                // Set by the first event of a batch and not moved by later ones, so a steady
                // stream can't postpone its own delivery.
                run->flush.expires_after(std::chrono::nanoseconds(self->batchingDelay_));
                asio::co_spawn(self->strand_, flushLater(self, run), asio::detached);
            }
            return true;
        }
        // From here the monitor is over. Events still in `pending` are dropped, but batches
        // already in the outbox go out ahead of the notice, since enqueue doesn't look at
        // `stopped`.
        end(*self, *run);
        stopSource(*run);
        releaseContainer(*self, *run);
        run->pending.clear();
        enqueue(self, run, overflowNotice(run->id));
        return false;
    }

    static asio::awaitable<void> flushLater(Weak weak, Run run) {
        // The error is ignored on purpose: whoever cancels this timer has set `stopped` first, and
        // flushMonitor checks that.
        co_await run->flush.async_wait(tupled);
        if (Ptr self = weak.lock()) flushMonitor(self, run);
    }

    static void flushMonitor(const Ptr& self, const Run& run) {
        if (run->stopped) return;
        // Cleared along with taking the batch, so the next event schedules a new flush.
        run->flushScheduled = false;
        std::vector<std::string> batch = std::exchange(run->pending, {});
        if (!batch.empty()) enqueue(self, run, text::joined(batch, "\n"));
    }

    // The source ended by itself: what it produced last goes out, then its end.
    static void finishMonitor(ClaudeMonitors& self, const Run& run, EndReason reason) {
        if (run->stopped || !isActive(self, *run)) return;
        Ptr strong = self.shared_from_this();
        std::vector<std::string> batch = std::exchange(run->pending, {});
        // With "a" and "b" pending, the sink gets "a\nb" as one text and the end notice as the
        // next. There is no need to wait for the flush timer, which end cancels.
        if (!batch.empty()) enqueue(strong, run, text::joined(batch, "\n"));
        end(self, *run);
        releaseContainer(self, *run);
        enqueue(strong, run, endNotice(*run, reason));
    }

    static asio::awaitable<void> stopMonitor(Ptr self, Run run, EndReason reason) {
        if (run->stopped || !isActive(*self, *run)) co_return;
        // Must come before the await below: cancelling the stream wakes the pump, which has to
        // find the monitor already stopped.
        end(*self, *run);
        // Unlike finishMonitor, a timeout discards the events that haven't been flushed yet.
        run->pending.clear();
        if (const auto* handle = std::get_if<std::shared_ptr<ProcessHandle>>(&run->source)) {
            std::shared_ptr<ProcessHandle> process = *handle;
            process->stdoutLines().cancel();
            // Awaited, so the container is released and the notice sent only after the call that
            // ends the process tree has returned.
            co_await process->terminateTree(treeGraceNanos);
        } else {
            stopSource(*run);
        }
        releaseContainer(*self, *run);
        enqueue(self, run, endNotice(*run, reason));
    }

    static std::string endNotice(const MonitorRun& run, EndReason reason) {
        const char* cause = reason == EndReason::timedOut ? "reached its timeout"
                            : run.isWebSocket             ? "the WebSocket closed"
                                                          : "the watched command exited";
        return "[monitor " + run.id + " ended: " + cause + ".]";
    }

    static bool isActive(const ClaudeMonitors& self, const MonitorRun& run) {
        const auto found = self.activeMonitors_.find(run.id);
        // Compares the object as well as the id, so a run counts as active only if the table entry
        // is that very run.
        return found != self.activeMonitors_.end() && found->second.get() == &run;
    }

    // Out of the table and stopped: every later offer, flush, finish or stop does nothing.
    static void end(ClaudeMonitors& self, MonitorRun& run) {
        // Drops the table's reference, so the caller must hold its own shared pointer to the run
        // for the lines below to stay valid.
        self.activeMonitors_.erase(run.id);
        run.stopped = true;
        run.timeout.cancel();
        run.flush.cancel();
    }

    // Stops reading the source and ends it, without waiting for it to be gone.
    static void stopSource(MonitorRun& run) {
        if (const auto* handle = std::get_if<std::shared_ptr<ProcessHandle>>(&run.source)) {
            std::shared_ptr<ProcessHandle> process = *handle;
            process->stdoutLines().cancel();
            // Read before the next statement moves `process` away; within a single call the order
            // in which arguments are evaluated is not fixed.
            asio::any_io_executor executor = process->executor();
            asio::co_spawn(executor, endTree(std::move(process)), asio::detached);
        } else {
            std::get<std::shared_ptr<WebSocketClient>>(run.source)->close();
        }
    }

    // Keeps the handle for as long as its tree is being ended.
    static asio::awaitable<void> endTree(std::shared_ptr<ProcessHandle> process) {
        co_await process->terminateTree(treeGraceNanos);
    }

    static void releaseContainer(ClaudeMonitors& self, MonitorRun& run) {
        // Callable from any ending path: without a pinned container it does nothing, and after the
        // first release neither.
        if (!run.pinnedContainerName || run.containerReleased) return;
        run.containerReleased = true;
        if (self.containerManager_) self.containerManager_->finishBookkeeping(*run.pinnedContainerName);
    }

    // -----------------------------------------------------------------------------------------
    // Delivery: one task per monitor at a time hands its texts to the sink in order.

    static void enqueue(const Ptr& self, const Run& run, std::string text) {
        run->outbox.push_back(std::move(text));
        // A running delivery task looks at the outbox again after each text, so it picks this one
        // up. A second task could overtake it while the sink is suspended.
        if (run->delivering) return;
        run->delivering = true;
        asio::co_spawn(self->strand_, deliver(self, run), asio::detached);
    }

    static asio::awaitable<void> deliver(Weak weak, Run run) {
        while (!run->outbox.empty()) {
            Ptr self = weak.lock();
            // Teardown or destruction ends delivery even with texts waiting; they are discarded
            // after the loop.
            if (!self || self->tornDown_) break;
            std::string text = std::move(run->outbox.front());
            run->outbox.pop_front();
            // The sink current at this moment, which a later run may have replaced.
            MonitorEventSink sink = self->sink_;
            // Released before the sink is awaited, so a slow sink doesn't keep the monitors alive.
            // That is why the sink was copied out first.
            self.reset();
            if (!sink) continue;
            try {
                co_await sink(run->description, std::move(text));
            } catch (...) {
                // Only the text that failed is lost; the loop goes on with the next one.
                logDroppedError(LogCategory::backend, "A monitor's output could not be delivered");
            }
        }
        // Nothing suspends between the loop's last test and these two lines, so enqueue can't add
        // a text that goes unnoticed.
        run->outbox.clear();
        run->delivering = false;
    }
};

// ---------------------------------------------------------------------------------------------

ClaudeMonitorSpawnContext ClaudeMonitorSpawnContext::of(std::optional<std::string> activeContainerName,
                                                        const std::optional<ContainerSpec>& container,
                                                        const std::string& worktree) {
    // The container spec supplies the directory, user, group and environment. Without one the
    // command gets the worktree, no ids and an empty `env`.
    ClaudeMonitorSpawnContext context{.containerName = std::move(activeContainerName),
                                      .cspec = container,
                                      .workdir = container ? container->workdir() : worktree,
                                      .env = {},
                                      .uid = container ? container->runAsUID() : std::nullopt,
                                      .gid = container ? container->runAsGID() : std::nullopt};
    if (container)
        for (const auto& [name, value] : container->env())
            context.env[name] = value;
    return context;
}

std::shared_ptr<ClaudeMonitors> ClaudeMonitors::create(asio::any_io_executor strand, ProcessHost& processHost,
                                                       std::shared_ptr<ContainerManager> containerManager,
                                                       const SettingsStore& settings) {
    // Shared ownership is required, because takeRun, call and finishMonitor use shared_from_this.
    return std::shared_ptr<ClaudeMonitors>(
        new ClaudeMonitors(std::move(strand), processHost, std::move(containerManager), settings));
}

ClaudeMonitors::ClaudeMonitors(asio::any_io_executor strand, ProcessHost& processHost,
                               std::shared_ptr<ContainerManager> containerManager,
                               const SettingsStore& settings)
    : strand_(std::move(strand)), processHost_(processHost), containerManager_(std::move(containerManager)),
      settings_(settings) {}

ClaudeMonitors::~ClaudeMonitors() {
    // Only sources remain to be stopped: every task that could deliver holds this weakly.
    for (auto& [id, run] : activeMonitors_) {
        // A destructor can't await, so stopSource starts a separate task for each process, and
        // that task owns the handle it needs.
        run->stopped = true;
        Bodies::stopSource(*run);
        Bodies::releaseContainer(*this, *run);
    }
}

// Guards the methods that use the state directly: teardownMonitors and hasActiveMonitors must be
// called on the strand, whereas takeRun and call hop there themselves.
void ClaudeMonitors::checkOnStrand() const {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
}

std::int64_t ClaudeMonitors::effectiveTimeoutMs(std::optional<std::int64_t> requested) {
    if (!requested) return defaultTimeoutMs;
    // A request below minTimeoutMs is raised to it and one above maxTimeoutMs is lowered to it, so
    // an odd value never makes the call fail.
    return std::clamp(*requested, minTimeoutMs, maxTimeoutMs);
}

std::string ClaudeMonitors::commandLabel(const std::string& command) {
    const std::string trimmed = text::trimmed(command);
    std::string line;
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        // On the last line find returns npos, which min turns into the end of the text. For
        // "make\nls" the first round gives end 4 and the line "make". An empty command runs one
        // round and yields an empty label.
        const std::size_t end = std::min(trimmed.find('\n', start), trimmed.size());
        line = text::trimmed(std::string_view(trimmed).substr(start, end - start));
        if (!line.empty()) break;
        start = end + 1;
    }
    // Measured in graphemes, so the cut doesn't split a visible character. A shortened label is
    // labelCharacters long plus the ellipsis.
    if (text::graphemeCount(line) <= labelCharacters) return line;
    return text::prefixCharacters(line, labelCharacters) + "\xE2\x80\xA6";
}

asio::awaitable<void> ClaudeMonitors::takeRun(MonitorEventSink sink, ClaudeMonitorSpawnContext context) {
    // The shared pointer passed along keeps this object alive until the body has run on the
    // strand.
    co_await onStrand(strand_, &Bodies::takeRun, shared_from_this(), std::move(sink), std::move(context));
}

asio::awaitable<std::string> ClaudeMonitors::call(MCPToolRecords::MonitorCall call, Gate gate) {
    co_return co_await onStrand(strand_, &Bodies::call, shared_from_this(), std::move(call), std::move(gate));
}

asio::awaitable<void> ClaudeMonitors::teardownMonitors() {
    checkOnStrand();
    // Set before the first await, so a call still waiting at its gate or spawn sees it when it
    // resumes and starts or keeps nothing.
    tornDown_ = true;
    // Emptying the table first makes every run inactive at once, even those the loop reaches
    // later. It also keeps other tasks from changing the map being iterated while an await is
    // suspended.
    auto monitors = std::exchange(activeMonitors_, {});
    for (auto& [id, run] : monitors) {
        run->stopped = true;
        run->timeout.cancel();
        run->flush.cancel();
        run->outbox.clear();
        if (const auto* handle = std::get_if<std::shared_ptr<ProcessHandle>>(&run->source)) {
            std::shared_ptr<ProcessHandle> process = *handle;
            process->stdoutLines().cancel();
            // Processes are ended one after another, so the caller resumes only once this has
            // returned for each of them.
            co_await process->terminateTree(treeGraceNanos);
        } else {
            Bodies::stopSource(*run);
        }
        Bodies::releaseContainer(*this, *run);
    }
}

bool ClaudeMonitors::hasActiveMonitors() const {
    checkOnStrand();
    return !activeMonitors_.empty();
}

} // namespace morvane
