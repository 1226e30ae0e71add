#include "MorvaneCore/Transport/LANListener.h"

#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "LANAvahi.h"
#include "MorvaneCore/Platform/AcceptLoop.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Transport/LANChannel.h"
#include "MorvaneCore/Transport/SyncTransportError.h"
#include "MorvaneProtocol/ConnectionOpening.h"

namespace morvane {

namespace {

// Keep-alive on every connection: a peer that vanished without a reset is noticed after
// 15 s of silence and three unanswered probes 15 s apart.
constexpr int lanKeepAliveIdleSeconds = 15;
constexpr int lanKeepAliveIntervalSeconds = 15;
constexpr int lanKeepAliveProbes = 3;

std::string lanListenerFailure(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

bool lanSetOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Accepted sockets inherit these from the listening one; they are set on both so that the
// contract holds without relying on that.
bool lanEnableKeepAlive(int fd) {
    return lanSetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           lanSetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, lanKeepAliveIdleSeconds) &&
           lanSetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, lanKeepAliveIntervalSeconds) &&
           lanSetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, lanKeepAliveProbes);
}

struct LANBound {
    int fd = -1;
    bool v6 = false;
    std::uint16_t port = 0;
};

// A listening socket on every address, IPv6 and IPv4 alike where the system has IPv6, on
// `port` (0: the system chooses). Throws the text of the failing call.
LANBound lanListenOn(std::uint16_t port) {
    LANBound bound;
    bound.v6 = true;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && errno == EAFNOSUPPORT) {
        bound.v6 = false;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) throw std::runtime_error(lanListenerFailure("socket"));
    const auto fail = [fd](const char* call) {
        std::string text = lanListenerFailure(call);
        ::close(fd);
        throw std::runtime_error(text);
    };
    // The address may be taken again while connections of an earlier run linger in TIME_WAIT;
    // on Linux it still refuses a second listener on the same port.
    if (!lanSetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1)) fail("setsockopt(SO_REUSEADDR)");
    if (!lanEnableKeepAlive(fd)) fail("setsockopt(keep-alive)");
    int bindResult = 0;
    if (bound.v6) {
        if (!lanSetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) fail("setsockopt(IPV6_V6ONLY)");
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        bindResult = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        bindResult = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bindResult != 0) fail("bind");
    if (::listen(fd, SOMAXCONN) != 0) fail("listen");
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) fail("getsockname");
    bound.port = bound.v6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port)
                          : ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    bound.fd = fd;
    return bound;
}

// The DNS-SD advertisement of one listener, kept up across daemon restarts and renamed on a
// name collision. Everything but the constructor and destructor runs on the Avahi thread.
class LANAdvertisement {
public:
    LANAdvertisement(std::uint16_t port, std::string fingerprint)
        : port_(port), fingerprint_(std::move(fingerprint)),
          session_("LAN listener",
                   [this](AvahiClient* client, AvahiClientState state) { onState(client, state); }) {}
    ~LANAdvertisement() = default;

private:
    void onState(AvahiClient* client, AvahiClientState state) {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            publish(client);
            return;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being (re)established; the service follows once it is.
            if (group_) avahi_entry_group_reset(group_);
            return;
        case AVAHI_CLIENT_CONNECTING:
        case AVAHI_CLIENT_FAILURE:
            if (group_) avahi_entry_group_free(group_);
            group_ = nullptr;
            return;
        }
    }

    void publish(AvahiClient* client) {
        if (!group_) group_ = avahi_entry_group_new(client, &LANAdvertisement::onGroupState, this);
        if (!group_) {
            logError(LogCategory::mesh, std::string("LAN listener: cannot create the DNS-SD entry group: ") +
                                            avahi_strerror(avahi_client_errno(client)));
            return;
        }
        if (!avahi_entry_group_is_empty(group_)) return;
        // No name of our own: the host's, as the platform would choose.
        if (name_.empty()) {
            const char* host = avahi_client_get_host_name(client);
            name_ = host && *host ? host : "Morvane";
        }
        AvahiStringList* txt = avahi_string_list_new(("fp=" + fingerprint_).c_str(), "v=1", nullptr);
        for (;;) {
            const int result = avahi_entry_group_add_service_strlst(
                group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
                std::string(LANListener::serviceType).c_str(), nullptr, nullptr, port_, txt);
            if (result == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            if (result < 0) {
                logError(LogCategory::mesh, std::string("LAN listener: cannot advertise the service: ") +
                                                avahi_strerror(result));
                avahi_string_list_free(txt);
                return;
            }
            break;
        }
        avahi_string_list_free(txt);
        if (const int result = avahi_entry_group_commit(group_); result < 0)
            logError(LogCategory::mesh,
                     std::string("LAN listener: cannot commit the advertisement: ") + avahi_strerror(result));
    }

    void rename() {
        char* next = avahi_alternative_service_name(name_.c_str());
        logInfo(LogCategory::mesh,
                "LAN listener: the service name \"" + name_ + "\" is taken; advertising as \"" + next + "\"");
        name_ = next;
        avahi_free(next);
    }

    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
        auto& advert = *static_cast<LANAdvertisement*>(self);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            advert.rename();
            avahi_entry_group_reset(group);
            advert.publish(avahi_entry_group_get_client(group));
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            logError(LogCategory::mesh,
                     std::string("LAN listener: the advertisement failed: ") +
                         avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        }
    }

    std::uint16_t port_;
    std::string fingerprint_;
    std::string name_;
    AvahiEntryGroup* group_ = nullptr;
    // Last: its thread stops before the members above go.
    LANAvahiSession session_;
};

} // namespace

// The listener's state shared with the accept loop, which holds it weakly.
struct LANListener::Core : std::enable_shared_from_this<LANListener::Core> {
    explicit Core(boost::asio::any_io_executor executor)
        : strand(boost::asio::make_strand(std::move(executor))) {}

    boost::asio::any_io_executor strand;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor; // touched on the strand once started
    std::shared_ptr<EventChannel<std::shared_ptr<FrameChannel>>> channels;
    std::unique_ptr<LANAdvertisement> advertisement;
    std::atomic<int> port{-1};
};

LANListener::LANListener(boost::asio::any_io_executor executor, std::optional<std::uint16_t> preferredPort,
                         std::string identityFingerprint)
    : preferredPort_(preferredPort), fingerprint_(std::move(identityFingerprint)),
      core_(std::make_shared<Core>(std::move(executor))) {}

LANListener::~LANListener() {
    stop();
}

std::unique_ptr<FrameChannelStream> LANListener::start() {
    // The owner makes a new listener for every start of remote access.
    if (core_->channels)
        throw SyncTransportError::listenerFailed("The LAN listener can be started only once.");
    LANBound bound;
    try {
        bound = lanListenOn(preferredPort_.value_or(0));
    } catch (const std::runtime_error& first) {
        if (!preferredPort_ || *preferredPort_ == 0) throw SyncTransportError::listenerFailed(first.what());
        logInfo(LogCategory::mesh, "LAN listener: port " + std::to_string(*preferredPort_) +
                                       " is not available (" + first.what() + "); letting the system choose");
        try {
            bound = lanListenOn(0);
        } catch (const std::runtime_error& second) {
            throw SyncTransportError::listenerFailed(second.what());
        }
    }
    auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(core_->strand);
    boost::system::error_code ec;
    acceptor->assign(bound.v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), bound.fd, ec);
    if (ec) {
        ::close(bound.fd);
        throw SyncTransportError::listenerFailed(ec.message());
    }
    core_->acceptor = acceptor;
    core_->port = bound.port;
    core_->advertisement = std::make_unique<LANAdvertisement>(bound.port, fingerprint_);
    core_->channels = std::make_shared<EventChannel<std::shared_ptr<FrameChannel>>>();
    auto stream = EventChannel<std::shared_ptr<FrameChannel>>::reader(core_->channels);

    auto adopt = [weak = std::weak_ptr<Core>(core_)](int fd) {
        const auto core = weak.lock();
        if (!core) {
            ::close(fd);
            return false;
        }
        lanEnableKeepAlive(fd);
        // Whoever connected has shown nothing yet: only the opening's short frames are taken
        // until the sync host lifts the limit.
        core->channels->yield(
            std::make_shared<LANChannel>(core->strand, fd, ConnectionOpening::maxOpeningFrameSize));
        return true;
    };
    // The loop ends when stop() closes the socket, or when the listener is gone: either way
    // the stream of channels ends with it.
    boost::asio::co_spawn(core_->strand, acceptLoop(acceptor, std::move(adopt)),
                          [channels = core_->channels](std::exception_ptr error) {
                              if (error)
                                  logDroppedError(LogCategory::mesh, "LAN listener: accepting failed", error);
                              channels->finish();
                          });
    return stream;
}

void LANListener::stop() {
    core_->port = -1;
    if (auto acceptor = std::exchange(core_->acceptor, nullptr))
        boost::asio::post(core_->strand, [acceptor] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        });
    core_->advertisement.reset();
    if (core_->channels) core_->channels->finish();
}

std::optional<std::uint16_t> LANListener::assignedPort() const {
    const int port = core_->port;
    if (port < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> LANListener::preferredPort(const SettingsStore& settings) {
    const auto stored = settings.integerValue(lanPortKey);
    if (!stored || *stored < 1 || *stored > 65'535) return std::nullopt;
    return static_cast<std::uint16_t>(*stored);
}

} // namespace morvane
