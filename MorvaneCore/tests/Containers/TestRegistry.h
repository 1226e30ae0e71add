#pragma once

// A real registry for the image tests: the distribution's own registry program on 127.0.0.1
// over TLS (a test CA's certificate), behind a front of ours that serves "/token" (Basic
// credentials checked, bearer tokens handed out) and passes /v2/ requests that carry one of its
// tokens on to the registry. Images are pushed with skopeo from OCI layouts the test makes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../Net/TestTLS.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "Support/TempDir.h"

namespace morvane::testing {

// An OCI image layout made by the test: images of one uncompressed tar layer each.
class TestImageLayout {
public:
    struct Image {
        std::string manifestDigest;
        std::string manifestBytes;
        std::string configDigest;
        std::string layerDigest;
        std::int64_t manifestSize = 0;
    };

    explicit TestImageLayout(std::filesystem::path dir);
    const std::filesystem::path& dir() const { return dir_; }

    // An image whose layer holds `files` (path → content), for linux/`architecture`; listed
    // in the layout's index under `name` when it is not empty.
    Image addImage(const std::string& name, const std::map<std::string, std::string>& files,
                   const std::string& architecture = "amd64", const std::vector<std::string>& env = {});
    // An index over the given images (each with its architecture), listed under `name`; returns
    // its digest.
    std::string addIndex(const std::string& name, const std::vector<std::pair<Image, std::string>>& images);
    // Writes a blob; returns its digest.
    std::string writeBlob(const std::string& bytes);
    std::filesystem::path blobFile(const std::string& digest) const;

private:
    void list(const std::string& name, const std::string& mediaType, const std::string& digest,
              std::size_t size);
    std::filesystem::path dir_;
};

class TestRegistry {
public:
    TestRegistry();
    ~TestRegistry();
    TestRegistry(const TestRegistry&) = delete;
    TestRegistry& operator=(const TestRegistry&) = delete;

    // The front as the default registry host, and the same front under another name.
    std::string host() const { return "localhost:" + std::to_string(front_->port()); }
    std::string otherHost() const { return "127.0.0.1:" + std::to_string(front_->port()); }
    const std::filesystem::path& caFile() const { return ca_.certificateFile(); }
    const TestCA& ca() const { return ca_; }

    // Basic credentials the token endpoint accepts besides anonymous requests, which it refuses
    // while `allowAnonymous` is off.
    void setCredentials(std::string user, std::string password, bool allowAnonymous);
    // "token" or "access_token".
    void setTokenKey(std::string key);
    // Where the registry's challenge sends clients for tokens (an https URL on this server);
    // "/token" on its own host by default.
    void setRealm(std::string realm);
    // Answers requests in place of the registry when it returns true: /v2/ ones after the
    // bearer check, any other path (but "/token") as they come.
    void setIntercept(std::function<bool(TestHTTPExchange&)> intercept);

    // Pushes `layout`'s image listed as `name` to repository:tag (every platform of an index).
    void push(const TestImageLayout& layout, const std::string& name, const std::string& repositoryAndTag);

    std::vector<TestHTTPRequest> requests() const { return front_->requests(); }

private:
    void handle(TestHTTPExchange& exchange);
    void proxy(TestHTTPExchange& exchange);

    TempDir dir_{"morvane-registry"};
    TestCA ca_;
    TestCA::Issued issued_;
    std::uint16_t registryPort_ = 0;
    pid_t registry_ = -1;
    std::thread registryOutput_;
    mutable std::mutex mutex_;
    std::optional<std::pair<std::string, std::string>> credentials_;
    bool allowAnonymous_ = true;
    std::string tokenKey_ = "token";
    std::string realm_;
    std::set<std::string> tokens_;
    std::function<bool(TestHTTPExchange&)> intercept_;
    std::unique_ptr<TestHTTPServer> front_;
};

// What the registry tests share: the registry, its CA trusted, a client over a small pool.
struct RegistryHarness {
    TestRegistry registry;
    ScopedTrustedCA trust{registry.caFile()};
    boost::asio::thread_pool pool{2};
    std::shared_ptr<HTTPSClient> http = HTTPSClient::create(pool.get_executor());

    template <class T> T run(boost::asio::awaitable<T> work) {
        auto future = boost::asio::co_spawn(pool, std::move(work), boost::asio::use_future);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("bounded wait exceeded");
        return future.get();
    }
    // A reference on the registry's host: "<host>/<rest>".
    std::string ref(const std::string& rest) const { return registry.host() + "/" + rest; }
    // The message `work` fails with, or "(succeeded)".
    template <class T> std::string failureText(boost::asio::awaitable<T> work) {
        try {
            run(std::move(work));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(succeeded)";
    }
    // Requests the front saw after the first `from`.
    std::vector<TestHTTPRequest> requestsSince(std::size_t from) const {
        auto all = registry.requests();
        return {all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end()};
    }
};

// A file's bytes; empty when it cannot be read.
inline std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program to its end; returns its exit status and what it wrote to both outputs.
std::pair<int, std::string> runProgram(const std::vector<std::string>& argv);

} // namespace morvane::testing
