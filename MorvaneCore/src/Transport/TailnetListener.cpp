#include "MorvaneCore/Transport/TailnetListener.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetError.h"
#include "MorvaneProtocol/ConnectionOpening.h"
#include "MorvaneProtocol/FDFrameChannel.h"

namespace morvane {

TailnetListener::TailnetListener(std::shared_ptr<TailnetBackend> backend,
                                 boost::asio::any_io_executor channelExecutor, std::uint16_t port,
                                 std::optional<std::string> ip4, std::optional<std::string> ip6,
                                 std::int32_t handle)
    : backend_(std::move(backend)), channelExecutor_(std::move(channelExecutor)), port_(port),
      ip4_(std::move(ip4)), ip6_(std::move(ip6)), handle_(handle) {}

// The accept thread holds the listener, so by now it has closed the descriptor or never ran.
TailnetListener::~TailnetListener() = default;

std::unique_ptr<TailnetListener::ChannelStream> TailnetListener::start() {
    {
        std::lock_guard guard(state_);
        MORVANE_CHECK(!started_, "a tailnet listener is started once");
    }
    int fd = -1;
    if (backend_->listen(handle_, "tcp", ":" + std::to_string(port_), fd) != 0)
        throw TailnetError::listenFailed(lastTailscaleError(*backend_, handle_));

    auto continuation = std::make_shared<Continuation>();
    std::unique_ptr<ChannelStream> stream = Continuation::reader(continuation);
    {
        std::lock_guard guard(state_);
        started_ = true;
        listenerFD_ = fd;
        continuation_ = continuation;
    }
    std::thread([self = shared_from_this()] { self->acceptLoop(); }).detach();
    return stream;
}

void TailnetListener::stop() {
    std::shared_ptr<Continuation> continuation;
    {
        std::lock_guard guard(state_);
        stopped_ = true;
        continuation = continuation_;
    }
    if (continuation) continuation->finish();
}

bool TailnetListener::isStopped() {
    std::lock_guard guard(state_);
    return stopped_;
}

void TailnetListener::acceptLoop() {
    int fd = -1;
    {
        std::lock_guard guard(state_);
        fd = listenerFD_;
    }
    // The poll is never interrupted by `stop()`: its time-out bounds how late the loop notices.
    while (!isStopped()) {
        pollfd ready{fd, POLLIN, 0};
        const int count = ::poll(&ready, 1, static_cast<int>(pollPeriod.count()));
        const int error = errno;
        if (isStopped()) break;
        if (count < 0 && error != EINTR) break;
        if (count > 0) {
            // Hung up, failed or no longer a descriptor: nothing will arrive on it again.
            if ((ready.revents & POLLIN) == 0) break;
            acceptOne(fd);
        }
    }
    {
        std::lock_guard guard(state_);
        listenerFD_ = -1;
    }
    ::close(fd);
    continuation_->finish();
}

void TailnetListener::acceptOne(int listenFD) {
    int connectionFD = -1;
    if (backend_->accept(listenFD, connectionFD) != 0) {
        // A descriptor that stays readable while every accept fails (out of descriptors) would
        // otherwise spin this thread; a short pause costs a peer nothing it would notice.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
    }
    auto channel = std::make_shared<FDFrameChannel>(
        channelExecutor_, connectionFD, peerDescription(listenFD, connectionFD), SyncTransportHint::tailnet,
        ConnectionOpening::maxOpeningFrameSize);
    // A channel the stream can no longer hand on is closed here; one it drops after this check
    // (its reader leaving meanwhile) goes with its last reference, which closes it as well.
    if (continuation_->isFinished()) {
        channel->close();
        return;
    }
    continuation_->yield(channel);
}

std::string TailnetListener::peerDescription(int listenFD, int connectionFD) {
    std::array<char, 128> buffer{};
    if (backend_->remoteAddress(listenFD, connectionFD, buffer) == 0) {
        std::string address = nulTerminatedString(buffer);
        if (!address.empty()) return address + " (tailnet)";
    }
    return "tailnet peer";
}

} // namespace morvane
