/*
 * Shortens a socket path that would overflow `sun_path` by going through an open descriptor of its
 * folder.
 */
#include "UnixSocketAddress.h"

#include <fcntl.h>
#include <sys/un.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace morvane {

UnixSocketAddress::UnixSocketAddress(const std::string& path) : path_(path) {
    constexpr std::size_t room = sizeof(sockaddr_un::sun_path);
    // Strictly less, to leave room for the closing null: with Linux's 108 bytes, 107 characters
    // pass unchanged.
    if (path.size() < room) return;
    const std::filesystem::path full(path);
    const auto fail = [&](int error) {
        throw std::runtime_error("cannot reach the socket " + path + ": " +
                                 std::generic_category().message(error));
    };
    folder_.reset(::open(full.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) fail(errno);
    path_ = "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + full.filename().string();
    // With descriptor 7 the prefix takes 16 characters, so a 91-character name still fits and 92
    // fails.
    if (path_.size() >= room) fail(ENAMETOOLONG);
}

} // namespace morvane
