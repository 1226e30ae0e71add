#include "MorvaneCore/Containers/ContainerRuntime.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

asio::awaitable<void> unpackHere(std::vector<OCILayer> layers, std::string targetDir, IdentityMap ids) {
    OCILayerUnpacker::unpack(layers, targetDir, ids);
    co_return;
}

} // namespace

asio::awaitable<void> ContainerRuntime::unpackLayers(std::vector<OCILayer> layers, std::string targetDir,
                                                     IdentityMap ids) {
    // An unpack takes seconds; a thread for it alone keeps the caller's executor free. The pool
    // is joined only once the unpack has finished and resumed the caller.
    asio::thread_pool thread(1);
    auto unpacking =
        runOn(thread.get_executor(), unpackHere(std::move(layers), std::move(targetDir), std::move(ids)));
    co_await std::move(unpacking);
}

asio::awaitable<bool> ContainerRuntime::removeTree(std::string path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) logError(LogCategory::containers, "Could not remove " + path + ": " + error.message());
    struct stat info {};
    const bool gone = ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
    co_return gone;
}

} // namespace morvane
