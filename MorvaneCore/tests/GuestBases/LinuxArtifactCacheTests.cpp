/*
 * Drives the artifact cache over real HTTP against a small python3 server that runs as a child
 * process and answers from a route table on disk. A test sets the routes, runs a cache call to its
 * end on the fixture's loop, then checks the files in the cache folder, the upstream stamp beside
 * them and the number of GET requests the server logged. Changing the routes between two calls
 * plays an upstream that changes, refuses or breaks off. Failed connections are provoked with port
 * 1 of the loopback address, and the naming and stamp-reading tests need no server.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/GuestBases/LinuxArtifactCache.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

// POSIX leaves the declaration of `environ` to the program. It is passed to the spawn so that the
// child gets the test's own environment.
extern char** environ;

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves the routes of "routes.json", read again for every request, so a test changes what the
// source says between calls. Each request is logged as "<METHOD> <path>".
constexpr const char* kArtifactServerScript = R"PY(
import http.server, json, os, sys
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def answer(self, head):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.command + " " + self.path + "\n")
        with open(os.path.join(root, "routes.json")) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0], {"status": 404, "headers": {}, "body": ""})
        body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        headers = route.get("headers", {})
        for k, v in headers.items(): self.send_header(k, v)
        if "Content-Length" not in headers: self.send_header("Connection", "close")
        self.end_headers()
        if not head: self.wfile.write(body)
        if "Content-Length" not in headers: self.close_connection = True
    def do_GET(self): self.answer(False)
    def do_HEAD(self): self.answer(True)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(root, "port.tmp"), "w") as f: f.write(str(server.server_address[1]))
os.rename(os.path.join(root, "port.tmp"), os.path.join(root, "port"))
server.serve_forever()
)PY";

// One canned answer. Without a Content-Length among the headers the server closes the connection
// to mark the end of the body, and the client learns no length from the HEAD answer.
struct LinuxArtifactRoute {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Owns the child process and the folder it serves from. Server and test talk only through files in
// that folder: the port, the routes and the request log. A python3 on the search path is required.
class LinuxArtifactServer {
public:
    // The script and a first route table must be on disk before the child starts. The constructor
    // returns only once the port is known, so url() can be used at once.
    LinuxArtifactServer() {
        dir_.write("server.py", kArtifactServerScript);
        // An empty table makes an early request a 404; the handler opens the routes file for each
        // request and needs it to exist.
        setRoutes({});
        const auto script = (dir_.path / "server.py").string();
        const auto root = dir_.path.string();
        // The array borrows the characters of `script` and `root`, which therefore have to outlive
        // the spawn call. The null pointer ends the argument list.
        std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                                const_cast<char*>(root.c_str()), nullptr};
        // posix_spawnp returns the error number itself, so anything but 0 means that no child was
        // started.
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("python3 did not start");
        // The server binds port 0, lets the system pick a free port and publishes it by renaming a
        // finished file. Once "port" exists it holds the complete number, and the server is
        // already bound to it.
        if (!testing::eventually([&] { return fs::exists(dir_.path / "port"); }, 60s))
            throw std::runtime_error("the artifact server did not start");
        port_ = dir_.read("port");
    }
    ~LinuxArtifactServer() {
        // Waiting after the signal reaps the child, and it happens before `dir_` is destroyed, so
        // the server no longer uses the folder by then.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

    // `path` has to begin with a slash, as it directly follows the port.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

    // Replaces the whole table, so a path left out answers 404 from the next request on. Only
    // header values are escaped; paths, header names and bodies go into the JSON as they are and
    // must not contain quotes, backslashes or line breaks.
    void setRoutes(const std::map<std::string, LinuxArtifactRoute>& routes) {
        std::string json = "{";
        for (const auto& [path, route] : routes) {
            // A length of 1 means that only the opening brace is there, so the first route gets no
            // comma before it.
            if (json.size() > 1) json += ",";
            json += "\"" + path + "\":{\"status\":" + std::to_string(route.status) + ",\"body\":\"" +
                    route.body + "\",\"headers\":{";
            bool first = true;
            for (const auto& [name, value] : route.headers) {
                if (!first) json += ",";
                first = false;
                std::string escaped;
                for (char c : value) {
                    // ETags contain quotes of their own: the value "v1" with its quotes is written
                    // as \"v1\" and comes back unchanged when the server parses the JSON.
                    if (c == '"' || c == '\\') escaped += '\\';
                    escaped += c;
                }
                json += "\"" + name + "\":\"" + escaped + "\"";
            }
            json += "}}";
        }
        json += "}";
        // The rename swaps the table in one step, so a handler thread reading at that moment sees
        // either the old table or the new one, not half a file.
        dir_.write("routes.json.tmp", json);
        fs::rename(dir_.path / "routes.json.tmp", dir_.path / "routes.json");
    }

    // Counts exact log lines, so HEAD requests are left out and a query string would have to be
    // part of `path`. With no log yet the count is 0.
    int gets(const std::string& path) const {
        std::ifstream in(dir_.path / "requests.log");
        int count = 0;
        for (std::string line; std::getline(in, line);)
            if (line == "GET " + path) ++count;
        return count;
    }

private:
    testing::TempDir dir_{"morvane-artifact-server"};
    pid_t pid_ = -1;
    std::string port_;
};

// Adds the true body length, 5 for "abcde". That length alone is enough for a validator, so a test
// that wants none has to build its route by hand.
LinuxArtifactRoute artifactRoute(const std::string& body, std::map<std::string, std::string> headers) {
    headers["Content-Length"] = std::to_string(body.size());
    return {200, std::move(headers), body};
}

// A file that cannot be opened reads as an empty string, so check for existence separately where
// the difference matters.
std::string readArtifactFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives a test its own loop, cache folder and server. The cache folder itself is not created here,
// which lets the tests begin without one.
class LinuxArtifactCacheTest : public ::testing::Test {
protected:
    // The progress callback captures the fixture, so the cache must not outlive the test. It
    // records under a mutex because the calls run on the loop while the test reads from its own
    // thread.
    LinuxArtifactCache makeCache() {
        OCIArtifact::Context context{
            HTTPSClient::create(loop.executor(), HTTPSClient::Options{true}), {}, loop.executor()};
        return LinuxArtifactCache(dir.path / "linux-artifacts", std::move(context),
                                  [this](LinuxArtifactCache::Progress progress) {
                                      std::lock_guard lock(progressMutex);
                                      details.push_back(progress.detail);
                                  });
    }
    // Matches the whole detail text, not a part of it.
    bool sawProgress(const std::string& detail) {
        std::lock_guard lock(progressMutex);
        return std::find(details.begin(), details.end(), detail) != details.end();
    }
    // Nothing but final names: no temporary file of a download is left in the cache.
    std::vector<std::string> cacheEntries() const {
        std::vector<std::string> names;
        // With the error code a missing cache folder gives an empty listing instead of an
        // exception, which is what a test sees before anything was stored.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dir.path / "linux-artifacts", ignored))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted to be comparable with a
        // literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::ThreadLoop loop{120s};
    testing::TempDir dir{"morvane-artifact-cache"};
    LinuxArtifactServer server;
    std::mutex progressMutex;
    std::vector<std::string> details;
};

// Three calls with the same arguments: the first downloads, the second finds the ETag unchanged
// and keeps everything, the third finds a new ETag and replaces the copy while dropping what was
// derived from it.
TEST_F(LinuxArtifactCacheTest, ETagRevalidationReusesOrReplacesTheCopyAndItsDerivedFiles) {
    auto cache = makeCache();
    const auto file = dir.path / "linux-artifacts" / "kernel";
    const auto derived = dir.path / "linux-artifacts" / "vmlinux";
    server.setRoutes({{"/kernel", artifactRoute("one", {{"ETag", "\"v1\""}})}});

    EXPECT_EQ(loop.run(cache.cachedHTTPArtifact(server.url("/kernel"), file, "the Tavix kernel", {derived})),
              file);
    EXPECT_EQ(readArtifactFile(file), "one");
    // The stamp keeps the ETag as sent, quotes included, behind an "etag:" prefix.
    EXPECT_EQ(LinuxArtifactCache::readUpstreamStamp(file), "etag:\"v1\"");
    EXPECT_TRUE(sawProgress("Downloading the Tavix kernel"));

    // The derived file and its stamp are planted after the first download. The next call has to
    // leave the derived file alone, and the one after the change has to remove both.
    std::ofstream(derived) << "prepared";
    std::ofstream(derived.string() + ".upstream") << "x";
    loop.run(cache.cachedHTTPArtifact(server.url("/kernel"), file, "the Tavix kernel", {derived}));
    // The count stays at 1 because the check is made with a HEAD request, which gets() does not
    // count.
    EXPECT_EQ(server.gets("/kernel"), 1) << "an unchanged source is not downloaded again";
    EXPECT_TRUE(fs::exists(derived));

    server.setRoutes({{"/kernel", artifactRoute("two!", {{"ETag", "\"v2\""}})}});
    loop.run(cache.cachedHTTPArtifact(server.url("/kernel"), file, "the Tavix kernel", {derived}));
    EXPECT_EQ(server.gets("/kernel"), 2);
    EXPECT_EQ(readArtifactFile(file), "two!");
    EXPECT_EQ(LinuxArtifactCache::readUpstreamStamp(file), "etag:\"v2\"");
    EXPECT_TRUE(sawProgress("the Tavix kernel changed upstream — re-downloading"));
    EXPECT_FALSE(fs::exists(derived));
    EXPECT_FALSE(fs::exists(derived.string() + ".upstream"));
    // The exact listing also shows that no temporary file of the replaced download stays behind.
    EXPECT_EQ(cacheEntries(), (std::vector<std::string>{"kernel", "kernel.upstream"}));
}

// An ETag takes precedence; without one, modification time and length are joined into a single
// validator. If neither header is usable, the status is not a success or the host cannot be
// reached, the result is empty rather than an error.
TEST_F(LinuxArtifactCacheTest, ValidatorIsBuiltFromTheHeadAnswer) {
    auto cache = makeCache();
    // "/etag" also sends a date and a length, which must not appear in its validator. "/missing"
    // and "/not-allowed" send an ETag too, so they fail unless the status is looked at.
    server.setRoutes({
        {"/etag",
         artifactRoute("abc", {{"ETag", "\"e\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}})},
        {"/length", artifactRoute("abcde", {})},
        {"/modified", artifactRoute("abc", {{"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}})},
        {"/bare", {200, {}, "abc"}},
        {"/missing", {404, {{"ETag", "\"e\""}, {"Content-Length", "0"}}, ""}},
        {"/not-allowed", {405, {{"ETag", "\"e\""}, {"Content-Length", "0"}}, ""}},
    });
    // "/length" sends no date, so its time part stays blank: "mtime:;len:5". "/modified" has both
    // parts, its body "abc" giving len:3.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {server.url("/etag"), "etag:\"e\""},
        {server.url("/length"), "mtime:;len:5"},
        {server.url("/modified"), "mtime:Mon, 01 Jan 2024 00:00:00 GMT;len:3"},
        {server.url("/bare"), std::nullopt},
        {server.url("/missing"), std::nullopt},
        {server.url("/not-allowed"), std::nullopt},
        {"http://127.0.0.1:1/unreachable", std::nullopt},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(loop.run(cache.httpValidator(url)), expected) << url;
}

// Without a validator there is no way to tell whether the source changed, so an existing copy is
// used as it is. It is replaced only when a later answer brings a validator that the missing stamp
// cannot match.
TEST_F(LinuxArtifactCacheTest, WithoutValidatorACopyIsKeptAndNoStampWritten) {
    auto cache = makeCache();
    const auto file = dir.path / "linux-artifacts" / "initrd";
    // The hand-built route sends neither ETag, date nor length, so the download succeeds and
    // yields nothing to stamp.
    server.setRoutes({{"/initrd", {200, {}, "ramdisk"}}});
    loop.run(cache.cachedHTTPArtifact(server.url("/initrd"), file, "the Tavix initial RAM disk", {}));
    EXPECT_EQ(readArtifactFile(file), "ramdisk");
    EXPECT_EQ(LinuxArtifactCache::readUpstreamStamp(file), std::nullopt);

    // Unreachable or refusing HEAD: the copy stays, even without a stamp.
    server.setRoutes({{"/initrd", {405, {{"Content-Length", "0"}}, ""}}});
    // Two ways to get no validator: the server refuses the HEAD with 405, then nothing can be
    // reached at all. The GET count of 1 below shows that neither led to a new download attempt at
    // the server.
    loop.run(cache.cachedHTTPArtifact(server.url("/initrd"), file, "the Tavix initial RAM disk", {}));
    loop.run(cache.cachedHTTPArtifact("http://127.0.0.1:1/initrd", file, "the Tavix initial RAM disk", {}));
    EXPECT_EQ(server.gets("/initrd"), 1);
    EXPECT_EQ(readArtifactFile(file), "ramdisk");

    // A stampless copy is fetched again once a validator is available.
    server.setRoutes({{"/initrd", artifactRoute("ramdisk2", {{"ETag", "\"r\""}})}});
    loop.run(cache.cachedHTTPArtifact(server.url("/initrd"), file, "the Tavix initial RAM disk", {}));
    EXPECT_EQ(readArtifactFile(file), "ramdisk2");
    EXPECT_EQ(LinuxArtifactCache::readUpstreamStamp(file), "etag:\"r\"");
}

// Goes through a wrong digest, a good download, a body cut short, an error status and a refused
// connection. After each failure the cache folder must be empty, stamps and temporary files
// included.
TEST_F(LinuxArtifactCacheTest, FailedOrCorruptDownloadsLeaveNothingBehind) {
    auto cache = makeCache();
    const auto file = dir.path / "linux-artifacts" / "rootfs";
    const auto derived = dir.path / "linux-artifacts" / "rootfs.derived";
    const std::string good = "payload";
    // sha256("payload")
    const std::string goodSHA = "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5";

    server.setRoutes({{"/rootfs", artifactRoute(good, {{"ETag", "\"1\""}})}});
    // The body arrives whole, but its SHA-256 is not the one asked for, so it must not reach the
    // final name.
    EXPECT_THROW(loop.run(cache.cachedHTTPArtifact(server.url("/rootfs"), file, "the rootfs", {},
                                                   std::string(64, '0'))),
                 LinuxArtifactError);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(cacheEntries().empty());

    // The same source with the right digest succeeds, so the failure before it left nothing that
    // blocks a retry. It also provides the old copy for the next step.
    loop.run(cache.cachedHTTPArtifact(server.url("/rootfs"), file, "the rootfs", {derived}, goodSHA));
    EXPECT_EQ(readArtifactFile(file), good);
    std::ofstream(derived) << "d";

    // The source changed and its new body is cut short: the old copy is gone too.
    server.setRoutes(
        {{"/rootfs",
          {200, {{"ETag", "\"2\""}, {"Content-Length", "100"}, {"Connection", "close"}}, "short"}}});
    // The answer announces 100 bytes, sends the 5 of "short" and closes. No digest is given, so
    // the missing bytes alone have to make the call fail. The exception type is left open.
    EXPECT_ANY_THROW(
        loop.run(cache.cachedHTTPArtifact(server.url("/rootfs"), file, "the rootfs", {derived})));
    // The earlier copy, its stamp and the derived file are gone as well: once the source is known
    // to have changed, a failed download does not bring the old copy back.
    EXPECT_TRUE(cacheEntries().empty());

    server.setRoutes({{"/rootfs", {404, {{"ETag", "\"3\""}, {"Content-Length", "0"}}, ""}}});
    // An answer with an error status is the cache's own error type, while a connection that fails
    // keeps the HTTP client's type. Both throw here because no copy exists to fall back on, unlike
    // in the test without a validator.
    EXPECT_THROW(loop.run(cache.cachedHTTPArtifact(server.url("/rootfs"), file, "the rootfs", {})),
                 LinuxArtifactError);
    EXPECT_THROW(loop.run(cache.cachedHTTPArtifact("http://127.0.0.1:1/rootfs", file, "the rootfs", {})),
                 HTTPClientError);
    EXPECT_TRUE(cacheEntries().empty());
}

// The same unreachable reference is asked for twice. Without a tarball the resolver's error comes
// through; with one, its path is returned and the contents stay untouched.
TEST_F(LinuxArtifactCacheTest, UnreachableRegistryYieldsTheCachedTarballOrTheResolverError) {
    auto cache = makeCache();
    const auto file = dir.path / "linux-artifacts" / "tavix-vm-x.tar.gz";
    const std::string ref = "127.0.0.1:1/tavix/vm:latest";
    EXPECT_ANY_THROW(loop.run(cache.cachedOCIArtifact(ref, file, "the Tavix VM rootfs", {})));
    EXPECT_FALSE(fs::exists(file));

    // An output stream does not create folders, so the cache folder must exist before the tarball
    // is planted.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "tarball";
    EXPECT_EQ(loop.run(cache.cachedOCIArtifact(ref, file, "the Tavix VM rootfs", {})), file);
    EXPECT_EQ(readArtifactFile(file), "tarball");
}

// The three URLs share the tail "download", so the names can differ only through the part before
// it. That part has to depend on host and path as well as on the query, while the query stays out
// of the tail.
TEST(LinuxArtifactNames, CacheNamesHashTheWholeURLAndKeepALegibleTail) {
    const auto a = LinuxArtifactCache::linuxCacheName("https://a.example/x/download");
    const auto b = LinuxArtifactCache::linuxCacheName("https://b.example/y/download");
    const auto q = LinuxArtifactCache::linuxCacheName("https://a.example/x/download?v=2");
    EXPECT_NE(a, b);
    EXPECT_NE(a, q);
    for (const auto& name : {a, b, q})
        EXPECT_TRUE(name.ends_with("-download")) << name;
    // A URL without a last path component, with or without the closing slash, gets the tail
    // "artifact".
    EXPECT_TRUE(LinuxArtifactCache::linuxCacheName("https://h.example").ends_with("-artifact"));
    EXPECT_TRUE(LinuxArtifactCache::linuxCacheName("https://h.example/").ends_with("-artifact"));
    // The colon becomes an underscore, while dots and dashes are kept.
    EXPECT_TRUE(LinuxArtifactCache::linuxCacheName("https://h.example/k/vmlinuz-6.1:arm64")
                    .ends_with("-vmlinuz-6.1_arm64"));
    // A name has to remain a single path component, even for a URL that ends in "..", or the file
    // would land outside the cache folder.
    for (const auto& name : {a, LinuxArtifactCache::linuxCacheName("https://h.example/a/..")})
        EXPECT_EQ(name.find('/'), std::string::npos);

    // Slash and colon each become an underscore, as do the space and the "@" below. The letter "ä"
    // is kept, so the replacement is not limited to ASCII letters.
    EXPECT_EQ(LinuxArtifactCache::linuxRefSlug("ghcr.io/tavix/vm:1.0-rc"), "ghcr.io_tavix_vm_1.0-rc");
    EXPECT_EQ(LinuxArtifactCache::linuxRefSlug("reg.example/ä b@x"), "reg.example_ä_b_x");
}

// A missing stamp file and one of nothing but white space both read as no stamp, so neither can be
// taken for a validator.
TEST(LinuxArtifactNames, StampsAreReadTrimmedAndBlankCountsAsNone) {
    testing::TempDir dir{"morvane-artifact-stamp"};
    const auto file = dir.path / "f";
    EXPECT_EQ(LinuxArtifactCache::readUpstreamStamp(file), std::nullopt);
    dir.write("f.upstream", " \n\t ");
    EXPECT_EQ(LinuxArtifactCache::readUpstreamStamp(file), std::nullopt);
    // White space is trimmed at both ends only; the prefix and the quotes of the ETag stay.
    dir.write("f.upstream", "\n etag:\"x\" \r\n");
    EXPECT_EQ(LinuxArtifactCache::readUpstreamStamp(file), "etag:\"x\"");
}

} // namespace
} // namespace morvane
