#pragma once

// Keeps the store's container download progress current while the open chat is busy, so that
// the working line can show a download: a refresh when the column shows and whenever the chat
// becomes busy or stops being busy, then one a second while it stays busy. Starting again
// cancels the running poll: one asleep refreshes once more and stops, one waiting for its
// refresh stops when that ends.
//
// The pause runs on a scheduler the owner gives (the views' timers; a hand-moved clock in
// tests). Main thread only; a refresh that ends after the poll went is ignored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace morvane::SessionDetail {

class ContainerDownloadPoll {
public:
    static constexpr std::chrono::milliseconds interval{1000};

    // Dropping it cancels the pause.
    class Pause {
    public:
        virtual ~Pause() = default;
    };
    using Schedule = std::function<std::unique_ptr<Pause>(std::chrono::milliseconds, std::function<void()>)>;
    // Starts one refresh of the store's progress and calls its argument once it has ended.
    using Refresh = std::function<void(std::function<void()> ended)>;
    // Whether a chat is open and busy, read after each refresh.
    using OpenChatBusy = std::function<bool()>;

    ContainerDownloadPoll(Schedule schedule, Refresh refresh, OpenChatBusy busy);
    ~ContainerDownloadPoll();
    ContainerDownloadPoll(const ContainerDownloadPoll&) = delete;
    ContainerDownloadPoll& operator=(const ContainerDownloadPoll&) = delete;

    // Cancels a running poll and starts a new one with a refresh.
    void restart();
    void cancel();
    bool running() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace morvane::SessionDetail
