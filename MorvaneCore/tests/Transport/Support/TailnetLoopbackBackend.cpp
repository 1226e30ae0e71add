/*
 * Simulates tailnet nodes with ordinary loopback sockets and keeps their state in one map keyed by
 * handle. createNode fills an entry, and dial and listen look the handle up there, refuse unknown
 * or closed nodes, and leave their error text in it for lastErrorMessage. Script, record and map
 * share one non-recursive mutex. Methods therefore copy what they need under the lock and release
 * it before they call note, log or fail, which lock it again, or wait on a gate.
 */
#include "TailnetLoopbackBackend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane::testing {

namespace {

// The buffer needs room for at least the terminator, since size() - 1 would wrap around for an
// empty span. Longer text is cut: 2000 characters into 1024 bytes leave 1023 and the NUL.
void tailnetLoopbackCopy(const std::string& text, std::span<char> buffer) {
    const std::size_t length = std::min(text.size(), buffer.size() - 1);
    std::copy_n(text.data(), length, buffer.data());
    buffer[length] = '\0';
}

std::string tailnetLoopbackAddressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        // The brackets keep the port's colon apart from those of the address, the form
        // tailnetLoopbackSplit takes apart again.
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

// "host:port" or "[v6]:port"; an empty host is the node's own address.
bool tailnetLoopbackSplit(std::string_view address, std::string& host, std::string& port) {
    // For "[::1]:9" the "]:" is at index 4, so the host is the three characters from index 1,
    // "::1", and the port starts at index 6.
    if (address.starts_with('[')) {
        const auto close = address.find("]:");
        if (close == std::string_view::npos) return false;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
        return true;
    }
    // ":43753" has its last colon at index 0, which gives an empty host and port "43753"; listen
    // relies on that form.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    return true;
}

bool tailnetLoopbackResolve(const std::string& host, const std::string& port, sockaddr_storage& out,
                            socklen_t& length) {
    addrinfo hints{};
    // Numeric only: a host or service name fails here instead of starting a lookup, so the tests
    // don't depend on a resolver.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

} // namespace

class TailnetLoopbackBackend::LoopbackClient final : public TailnetBackend::LocalClient {
public:
    explicit LoopbackClient(std::shared_ptr<TailnetLoopbackBackend> backend) : backend_(std::move(backend)) {}

    boost::asio::awaitable<BackendStatus> status() override {
        // Only the poll numbered by heldPoll gets a gate. The answer is taken after the wait, so a
        // script edited while the poll is held still decides what it returns.
        if (std::shared_ptr<OneShotEvent> gate = backend_->beginPoll()) co_await gate->wait();
        std::optional<BackendStatus> answer = backend_->nextStatus();
        if (!answer) throw std::runtime_error("local API not answering");
        co_return *answer;
    }

    boost::asio::awaitable<void> startInteractiveLogin() override {
        std::optional<std::string> error;
        {
            std::lock_guard guard(backend_->mutex_);
            error = backend_->script_.loginError;
        }
        // Counted before the scripted error is thrown, so a failed login start shows in the record
        // too.
        backend_->note([](Record& r) { ++r.loginStarts; });
        if (error) throw std::runtime_error(*error);
        co_return;
    }

private:
    std::shared_ptr<TailnetLoopbackBackend> backend_;
};

class TailnetLoopbackBackend::LoopbackNode final : public TailnetBackend::Node {
public:
    LoopbackNode(std::shared_ptr<TailnetLoopbackBackend> backend, std::int32_t handle)
        : backend_(std::move(backend)), handle_(handle) {}

    boost::asio::awaitable<void> up() override {
        // Gate and error are both read on entry; editing the script while this bring-up is held
        // doesn't change its outcome.
        std::shared_ptr<OneShotEvent> gate;
        std::optional<std::string> error;
        {
            std::lock_guard guard(backend_->mutex_);
            gate = backend_->script_.upGate;
            error = backend_->script_.upError;
        }
        // Recorded ahead of the gate, so a test can wait for upCalls and know that the node has
        // got this far.
        backend_->note([](Record& r) { ++r.upCalls; });
        backend_->log(handle_, "bringing the node up");
        if (gate) co_await gate->wait();
        if (error) throw std::runtime_error(*error);
    }

    boost::asio::awaitable<TailnetAddresses> addresses() override {
        std::lock_guard guard(backend_->mutex_);
        if (backend_->script_.addressesError) throw std::runtime_error(*backend_->script_.addressesError);
        co_return backend_->nodes_[handle_].addresses.value_or(TailnetAddresses{});
    }

    boost::asio::awaitable<std::optional<std::int32_t>> handle() override {
        bool none = false;
        {
            std::lock_guard guard(backend_->mutex_);
            none = backend_->script_.noHandle;
        }
        if (none) co_return std::nullopt;
        co_return handle_;
    }

    boost::asio::awaitable<void> close() override {
        std::shared_ptr<OneShotEvent> gate;
        {
            std::lock_guard guard(backend_->mutex_);
            NodeState& node = backend_->nodes_[handle_];
            // The entry stays in the map, only marked: dial and listen now refuse the handle,
            // while its last error can still be read.
            node.closed = true;
            // The copies share their open socket with the listener's descriptor, so shutdown hangs
            // up that one as well; close alone would drop just the copy. The exchange empties the
            // list, so a second close or the destructor doesn't close the same numbers again.
            for (int copy : std::exchange(node.listenerCopies, {})) {
                ::shutdown(copy, SHUT_RDWR);
                ::close(copy);
            }
            gate = backend_->script_.closeGate;
        }
        // Noted before the gate, so a test can see that the close has begun while it is still
        // held.
        backend_->note([handle = handle_](Record& r) { r.closed.push_back(handle); });
        if (gate) co_await gate->wait();
    }

    std::unique_ptr<LocalClient> makeLocalClient() override {
        return std::make_unique<LoopbackClient>(backend_);
    }

private:
    std::shared_ptr<TailnetLoopbackBackend> backend_;
    std::int32_t handle_;
};

// The returned node keeps the backend alive through shared_from_this, so the backend itself must
// be owned by a shared_ptr.
std::shared_ptr<TailnetBackend::Node> TailnetLoopbackBackend::createNode(NodeConfig config,
                                                                         std::shared_ptr<LogSink> sink) {
    std::int32_t handle = 0;
    {
        std::lock_guard guard(mutex_);
        // Thrown before a handle is used up or anything recorded, so a refused creation doesn't
        // shift the addresses of later nodes.
        if (script_.createError) throw std::runtime_error(*script_.createError);
        handle = nextHandle_++;
        NodeState& node = nodes_[handle];
        node.sink = sink;
        node.addresses = script_.addresses.value_or(
            TailnetAddresses{"127.0.0." + std::to_string(1 + handle), std::nullopt});
    }
    // Copied first, because the config is moved into the record before the log line is written.
    const std::string hostName = config.hostName;
    note([&](Record& r) {
        r.created.push_back(std::move(config));
        r.sinkGiven.push_back(sink != nullptr);
    });
    log(handle, "node " + hostName + " made");
    return std::make_shared<LoopbackNode>(shared_from_this(), handle);
}

int TailnetLoopbackBackend::dial(std::int32_t handle, std::string_view network, std::string_view address,
                                 int& fd) {
    std::function<void()> beforeDial;
    std::optional<std::string> source;
    bool live = false;
    {
        std::lock_guard guard(mutex_);
        beforeDial = script_.beforeDial;
        auto node = nodes_.find(handle);
        // A closed node counts as missing. The check also comes before log, whose map lookup would
        // insert an entry for an unknown handle.
        live = node != nodes_.end() && !node->second.closed;
        if (live && node->second.addresses) source = node->second.addresses->ip4;
    }
    if (!live) return fail(handle, "no node with handle " + std::to_string(handle));
    // The address is recorded before it is parsed or connected, so failed dials appear in the
    // record too.
    note([&](Record& r) { r.dialled.emplace_back(address); });
    log(handle, "dialling " + std::string(address));
    if (network != "tcp") return fail(handle, "unsupported network " + std::string(network));
    // Called without the lock: the hook may block for as long as a test likes while script() and
    // record() go on working.
    if (beforeDial) beforeDial();

    std::string host, port;
    sockaddr_storage target{};
    socklen_t targetLength = 0;
    if (!tailnetLoopbackSplit(address, host, port) ||
        !tailnetLoopbackResolve(host, port, target, targetLength))
        return fail(handle, "bad address " + std::string(address));
    const int socketFD = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFD < 0) return fail(handle, std::strerror(errno));
    // From the node's own address, so that the far end sees the peer it would see on a tailnet.
    if (target.ss_family == AF_INET && source) {
        // The port stays zero, so the system picks a free one and several dials can leave from the
        // same node address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source->c_str(), &local.sin_addr);
        ::bind(socketFD, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    if (::connect(socketFD, reinterpret_cast<sockaddr*>(&target), targetLength) != 0) {
        // Saved first, since close may overwrite errno and the caller would then read the wrong
        // reason.
        const int error = errno;
        ::close(socketFD);
        return fail(handle, std::strerror(error));
    }
    // Written on success only; from here on the caller owns the descriptor.
    fd = socketFD;
    return 0;
}

int TailnetLoopbackBackend::listen(std::int32_t handle, std::string_view network, std::string_view address,
                                   int& fd) {
    std::optional<TailnetAddresses> addresses;
    bool live = false;
    {
        std::lock_guard guard(mutex_);
        auto node = nodes_.find(handle);
        live = node != nodes_.end() && !node->second.closed;
        if (live) addresses = node->second.addresses;
    }
    if (!live) return fail(handle, "no node with handle " + std::to_string(handle));
    note([&](Record& r) { r.listened.emplace_back(address); });
    std::string host, port;
    // Only the ":port" form is accepted, because the address to bind comes from the node and not
    // from the caller.
    if (network != "tcp" || !tailnetLoopbackSplit(address, host, port) || !host.empty())
        return fail(handle, "bad listen address " + std::string(address));
    // IPv4 wins when the node has both; IPv6 is used only without it.
    host = addresses && addresses->ip4 ? *addresses->ip4 : addresses && addresses->ip6 ? *addresses->ip6 : "";
    sockaddr_storage local{};
    socklen_t localLength = 0;
    if (!tailnetLoopbackResolve(host, port, local, localLength)) return fail(handle, "node has no address");
    // Non-blocking, so an accept returns at once when a connection that was reported ready has
    // gone again.
    const int socketFD = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socketFD < 0) return fail(handle, std::strerror(errno));
    const int one = 1;
    ::setsockopt(socketFD, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(socketFD, reinterpret_cast<sockaddr*>(&local), localLength) != 0 ||
        ::listen(socketFD, 16) != 0) {
        const int error = errno;
        ::close(socketFD);
        return fail(handle, std::strerror(error));
    }
    {
        std::lock_guard guard(mutex_);
        // The flag is read when the socket is made, so it must be scripted before listen; setting
        // it later has no effect on existing listeners.
        if (script_.hangUpListenersOnClose)
            nodes_[handle].listenerCopies.push_back(::fcntl(socketFD, F_DUPFD_CLOEXEC, 0));
    }
    fd = socketFD;
    return 0;
}

// Closes the copies of nodes that were not closed. Nodes and their clients hold the backend by
// shared_ptr, so none of them is left at this point.
TailnetLoopbackBackend::~TailnetLoopbackBackend() {
    for (auto& [handle, node] : nodes_)
        for (int copy : node.listenerCopies)
            ::close(copy);
}

int TailnetLoopbackBackend::accept(int listenFD, int& connectionFD) {
    // accept4 doesn't pass on the listener's non-blocking mode, so the accepted descriptor is a
    // blocking one.
    const int accepted = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return -1;
    connectionFD = accepted;
    return 0;
}

int TailnetLoopbackBackend::remoteAddress(int, int connectionFD, std::span<char> buffer) {
    {
        std::lock_guard guard(mutex_);
        if (script_.remoteAddressFails) return -1;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(connectionFD, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
    tailnetLoopbackCopy(tailnetLoopbackAddressText(peer), buffer);
    return 0;
}

int TailnetLoopbackBackend::lastErrorMessage(std::int32_t handle, std::span<char> buffer) {
    std::lock_guard guard(mutex_);
    if (script_.lastErrorFails || buffer.empty()) return -1;
    // Scripted bytes come before the node lookup, so they are returned even for a handle that was
    // not created.
    if (script_.lastErrorBytes) {
        tailnetLoopbackCopy(*script_.lastErrorBytes, buffer);
        return 0;
    }
    auto node = nodes_.find(handle);
    tailnetLoopbackCopy(node == nodes_.end() ? std::string() : node->second.lastError, buffer);
    return 0;
}

// The edit runs with the mutex held; calling back into the backend from it would deadlock.
void TailnetLoopbackBackend::script(const std::function<void(Script&)>& edit) {
    std::lock_guard guard(mutex_);
    edit(script_);
}

TailnetLoopbackBackend::Record TailnetLoopbackBackend::record() const {
    std::lock_guard guard(mutex_);
    return record_;
}

bool TailnetLoopbackBackend::waitUntil(const std::function<bool(const Record&)>& ready,
                                       std::chrono::milliseconds bound) const {
    // The predicate also runs under the mutex and must look only at the record it is given. It is
    // tested before the first wait, so a condition already met returns at once.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return ready(record_); });
}

void TailnetLoopbackBackend::note(const std::function<void(Record&)>& change) {
    {
        // Changing the record under the mutex means waitUntil can't miss a change between its test
        // and its sleep.
        std::lock_guard guard(mutex_);
        change(record_);
    }
    changed_.notify_all();
}

void TailnetLoopbackBackend::log(std::int32_t handle, const std::string& line) {
    std::shared_ptr<LogSink> sink;
    {
        std::lock_guard guard(mutex_);
        sink = nodes_[handle].sink;
    }
    // The sink is called after the lock is released, so it may itself use the backend.
    if (sink) sink->log(line);
}

int TailnetLoopbackBackend::fail(std::int32_t handle, std::string error) {
    std::lock_guard guard(mutex_);
    // Looked up with find, since operator[] would create an entry for an unknown handle that dial
    // and listen would then take for a live node. Such a handle's error text is dropped.
    auto node = nodes_.find(handle);
    if (node != nodes_.end()) node->second.lastError = std::move(error);
    return -1;
}

std::shared_ptr<OneShotEvent> TailnetLoopbackBackend::beginPoll() {
    std::shared_ptr<OneShotEvent> gate;
    int poll = 0;
    {
        std::lock_guard guard(mutex_);
        // The count starts at zero, so the first poll is number 1. The gate is fetched before the
        // new count is published.
        poll = record_.statusPolls + 1;
        if (script_.heldPoll == poll) gate = script_.pollGate;
    }
    note([](Record& r) { ++r.statusPolls; });
    return gate;
}

std::optional<TailnetBackend::BackendStatus> TailnetLoopbackBackend::nextStatus() {
    std::optional<BackendStatus> answer = BackendStatus{"Running", ""};
    {
        std::lock_guard guard(mutex_);
        if (!script_.statuses.empty()) {
            answer = script_.statuses.front();
            // The last entry is kept: a script of A, B answers A, B, B and so on. An empty
            // optional in the queue is returned as it is and makes status() throw.
            if (script_.statuses.size() > 1) script_.statuses.pop_front();
        }
    }
    return answer;
}

} // namespace morvane::testing
