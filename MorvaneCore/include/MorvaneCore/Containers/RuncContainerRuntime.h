#pragma once

// Linux containers run by Debian's runc as root: each container in user, pid, mount, ipc, uts,
// network and cgroup namespaces of its own, its ids on an unprivileged host range (but for the
// mapped user, who is the owner of the host files bound in), its root an overlay of the image's
// tree and its own writable layer, its network a slirp4netns user-mode stack, its host sockets
// relayed in by the engine.
//
// For a user who is not root the same happens inside a user namespace of the user's own
// (`UserNamespace`): container ids on the user's subordinate ranges of /etc/subuid and
// /etc/subgid, the mapped user on the user, processes started through the exec agent on a
// socket the user binds and hands over. Where the user's systemd delegates cgroup v2
// controllers to the user, its containers get their limits and statistics in a group under that
// subtree; elsewhere they run without limits and `statistics` answers nothing for them
// (`limitsShortcoming` says why).
//
// Everything the runtime makes lives under its state folder: one folder per container
// (`containers/NAME/`: the mounted root, the bundle, the relayed sockets, the exec agent's
// socket) and runc's own state (`runc/`), so that whatever an earlier run left there is ours
// alone to remove.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/ContainerRuntime.h"

namespace morvane {

class RuncContainerRuntime final : public ContainerRuntime {
public:
    struct Options {
        // Empty: `defaultStateDirectory()`. Made 0710 with the containers' root group, which
        // must be able to pass through its parents too.
        std::filesystem::path stateDirectory;
        // Empty: looked up on PATH and in the system's sbin folders.
        std::string runcPath;
        std::string slirp4netnsPath;
    };

    explicit RuncContainerRuntime(Options options = {});
    // Closes relays and networks; containers still running stay behind for `removeLeftovers`.
    ~RuncContainerRuntime() override;

    RuncContainerRuntime(const RuncContainerRuntime&) = delete;
    RuncContainerRuntime& operator=(const RuncContainerRuntime&) = delete;

    // /run/morvane for root; $XDG_RUNTIME_DIR/morvane-containers for anyone else.
    static std::filesystem::path defaultStateDirectory();
    // The command that removes the named containers of the default state folder by hand: runc
    // finds them only under that folder's own root.
    static std::string manualRemovalCommand(const std::vector<std::string>& names);

    boost::asio::awaitable<std::optional<std::string>> unsupportedReason() override;
    // Why this user's containers run without limits or statistics; nothing for root and where
    // the user's systemd delegates the controllers they need.
    boost::asio::awaitable<std::optional<std::string>> limitsShortcoming();
    IdentityMap imageIdentityMap() const override;
    std::string gatewayAddress() const override;
    boost::asio::awaitable<void> start(RuntimeContainerConfig config) override;
    boost::asio::awaitable<void> stop(std::string name) override;
    boost::asio::awaitable<std::shared_ptr<ProcessHandle>> exec(std::string name,
                                                                RuntimeProcessConfig config) override;
    boost::asio::awaitable<std::optional<ContainerStatistics>> statistics(std::string name) override;
    boost::asio::awaitable<void> setMemoryTarget(std::string name, std::uint64_t bytes) override;
    boost::asio::awaitable<void> removeLeftovers() override;
    // For a user who is not root both run inside the user namespace, whose root alone may give
    // files to the containers' ids and take them away again.
    boost::asio::awaitable<void> unpackLayers(std::vector<OCILayer> layers, std::string targetDir,
                                              IdentityMap ids) override;
    boost::asio::awaitable<bool> removeTree(std::string path) override;

    // The image unpacker a user's runtime starts: beside the application, else the one this
    // build made.
    static std::string imageUnpackerPath();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace morvane
