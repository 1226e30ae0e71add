#include "Power/PowerHelperClient.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <QLocalSocket>
#include <QMetaObject>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

namespace protocol = MorvanePowerHelperProtocol;

namespace {

// A connection attempt: the connected socket, or the errno of the failure (0 when the file at
// the path is refused before any connect) and its text.
struct Attempt {
    UniqueFd fd;
    int error = 0;
    std::string text;
};

Attempt failedWith(int error, const std::string& path) {
    return {UniqueFd(), error, path + ": " + std::system_category().message(error)};
}

Attempt refused(std::string text) {
    return {UniqueFd(), 0, std::move(text)};
}

std::string ownerName(uid_t owner) {
    return owner == 0 ? std::string("root") : "user " + std::to_string(owner);
}

// Only a socket file of the expected owner is ours: a link or another user's socket could lead
// the request, and what it claims, to another program. The user's runtime folder is writable by
// that user alone, so the file cannot be swapped between the check and the connect.
Attempt connectToHelper(const std::string& path, uid_t expectedOwner) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return failedWith(errno, path);
    if (S_ISLNK(status.st_mode)) return refused(path + " is a symbolic link, not the power helper's socket");
    if (!S_ISSOCK(status.st_mode)) return refused(path + " is not a socket");
    if (status.st_uid != expectedOwner) return refused(path + " is not owned by " + ownerName(expectedOwner));

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return refused(path + " is too long for a socket path");
    std::memcpy(address.sun_path, path.data(), path.size());

    // Non-blocking: a local connect either succeeds at once or fails at once (EAGAIN when the
    // daemon's backlog is full), so the main thread never waits on it.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return failedWith(errno, path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return failedWith(errno, path);
    return {std::move(fd), 0, {}};
}

} // namespace

struct PowerHelperClient::PendingCall {
    // The one completion of the call; empty once it was called.
    Completion done;
    std::unique_ptr<MainThreadTimers::Timer> bound;
};

PowerHelperClient::PowerHelperClient(std::string socketPath, uid_t expectedOwner,
                                     std::shared_ptr<MainThreadTimers> timers, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)), expectedOwner_(expectedOwner),
      timers_(std::move(timers)) {}

PowerHelperClient::~PowerHelperClient() = default;

PowerHelperState PowerHelperClient::registerIfNeeded() const {
    const Attempt attempt = connectToHelper(socketPath_, expectedOwner_);
    if (attempt.fd) return PowerHelperState::enabled();
    switch (attempt.error) {
    case ENOENT:
        return PowerHelperState::notFound();
    case ECONNREFUSED:
        return PowerHelperState::notRegistered();
    case EACCES:
    case EPERM:
        return PowerHelperState::requiresApproval();
    // Listening, only too busy to accept this probe.
    case EAGAIN:
        return PowerHelperState::enabled();
    default:
        return PowerHelperState::failed(attempt.text);
    }
}

void PowerHelperClient::setFullWakeActive(bool active, Completion done) {
    std::string failure;
    if (!socket_ && !connectSocket(failure)) {
        complete(std::move(done), PowerHelperError::connection(failure));
        return;
    }
    auto call = std::make_unique<PendingCall>();
    call->done = std::move(done);
    call->bound = timers_->start(replyBound, [this] { dropConnection("no answer within 10 seconds"); });
    pending_.push_back(std::move(call));
    const std::string line = protocol::encodeRequest({active});
    socket_->write(line.data(), static_cast<qint64>(line.size()));
    socket_->flush();
}

bool PowerHelperClient::connectSocket(std::string& failure) {
    Attempt attempt = connectToHelper(socketPath_, expectedOwner_);
    if (!attempt.fd) {
        failure = attempt.text;
        return false;
    }
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(attempt.fd.get(), QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        failure = socket->errorString().toStdString();
        delete socket;
        return false;
    }
    (void)attempt.fd.release(); // the socket owns it now
    socket_ = socket;
    reader_ = {};
    connect(socket, &QLocalSocket::readyRead, this, &PowerHelperClient::readAnswers);
    connect(socket, &QLocalSocket::disconnected, this, [this] {
        // An answer may have come with the end of the connection: it still counts.
        readAnswers();
        dropConnection("the power helper closed the connection");
    });
    connect(socket, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError error) {
        if (error == QLocalSocket::PeerClosedError) return; // `disconnected` follows
        dropConnection(socket_ ? socket_->errorString().toStdString() : std::string());
    });
    return true;
}

void PowerHelperClient::readAnswers() {
    std::array<char, protocol::maxLineBytes + 1> chunk{};
    while (socket_ && socket_->bytesAvailable() > 0) {
        const qint64 count = socket_->read(chunk.data(), static_cast<qint64>(chunk.size()));
        if (count <= 0) return;
        try {
            reader_.append(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
            while (socket_) {
                std::optional<std::string> line = reader_.nextLine();
                if (!line) break;
                takeAnswer(*line);
            }
        } catch (const protocol::WireError& error) {
            logError(LogCategory::platform,
                     std::string("The power helper's answer is broken: ") + error.what());
            dropConnection("invalid answer");
        }
    }
}

void PowerHelperClient::takeAnswer(const std::string& line) {
    if (pending_.empty()) throw protocol::WireError("The power helper answered a request nobody made");
    const protocol::FullWakeReply reply = protocol::decodeReply(line);
    std::unique_ptr<PendingCall> call = std::move(pending_.front());
    pending_.pop_front();
    if (reply.error)
        complete(std::move(call->done), PowerHelperError::remote(*reply.error));
    else
        complete(std::move(call->done), std::nullopt);
}

void PowerHelperClient::dropConnection(const std::string& reason) {
    if (!socket_) return;
    QLocalSocket* socket = std::exchange(socket_, nullptr);
    socket->disconnect(this);
    socket->abort();
    // Later: this may run inside one of the socket's own signals.
    socket->deleteLater();
    std::deque<std::unique_ptr<PendingCall>> calls = std::exchange(pending_, {});
    for (auto& call : calls)
        complete(std::move(call->done), PowerHelperError::connection(reason));
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (connectionLost) connectionLost();
        },
        Qt::QueuedConnection);
}

void PowerHelperClient::complete(Completion done, std::optional<PowerHelperError> result) {
    if (!done) return;
    // Never inside the call or inside a socket's signal: the caller may start its next call
    // from the completion.
    QMetaObject::invokeMethod(
        this, [done = std::move(done), result = std::move(result)] { done(result); }, Qt::QueuedConnection);
}

} // namespace morvane
