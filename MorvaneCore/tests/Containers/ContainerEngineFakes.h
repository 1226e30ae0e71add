#pragma once

// Fakes of the two layers under the container engine: a runtime that records what it is asked
// and answers execs with scripted results, and an image store with scripted digests and
// failures. Both are used from the test's one-thread io_context only.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/ContainerImageStore.h"
#include "MorvaneCore/Containers/ContainerRuntime.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/ProcessHandle.h"

namespace morvane::testing {

// A process that has already printed its lines and exited.
class FinishedProcess final : public ProcessHandle {
public:
    FinishedProcess(boost::asio::any_io_executor executor, std::vector<std::string> out,
                    std::vector<std::string> err, std::int32_t exitCode, bool failOutput = false)
        : executor_(std::move(executor)), exitCode_(exitCode) {
        out_.yield(std::move(out));
        err_.yield(std::move(err));
        out_.finish(failOutput ? std::make_exception_ptr(std::runtime_error("pipe broke")) : nullptr);
        err_.finish();
    }
    LineStream& stdoutLines() override { return out_; }
    LineStream& stderrLines() override { return err_; }
    std::int32_t processID() const override { return 7; }
    boost::asio::awaitable<void> writeLine(std::string) override { co_return; }
    void closeStdin() override {}
    void sendSignal(std::int32_t) override {}
    boost::asio::awaitable<ProcessTermination> termination() override {
        co_return ProcessTermination::exited(exitCode_);
    }
    boost::asio::any_io_executor executor() const override { return executor_; }

private:
    boost::asio::any_io_executor executor_;
    LineStream out_;
    LineStream err_;
    std::int32_t exitCode_;
};

struct ExecResult {
    std::int32_t exitCode = 0;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

class FakeRuntime final : public ContainerRuntime {
public:
    explicit FakeRuntime(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Scripted behaviour.
    std::optional<std::string> unsupported;
    std::optional<std::string> startFailure;
    std::string gateway = "10.0.2.2";
    // Answers an exec; throwing refuses it. By default every process exits 0 silently.
    std::function<ExecResult(const std::string& name, const RuntimeProcessConfig&)> onExec;
    // Readings per container, taken one per call; when none is left the last stays.
    std::map<std::string, std::deque<std::optional<ContainerStatistics>>> readings;

    // What it was asked.
    std::vector<RuntimeContainerConfig> started;
    std::vector<std::string> stopped;
    std::vector<std::pair<std::string, RuntimeProcessConfig>> execs;
    std::vector<std::pair<std::string, std::uint64_t>> targets;
    std::map<std::string, int> statisticsCalls;
    int probes = 0;
    int leftoverRemovals = 0;
    std::vector<std::string> running;
    std::optional<std::string> unpackFailure;
    std::vector<std::string> unpackedInto;

    boost::asio::awaitable<std::optional<std::string>> unsupportedReason() override {
        ++probes;
        co_return unsupported;
    }
    IdentityMap imageIdentityMap() const override {
        return IdentityMap{{{0, 100000, 65536}}, {{0, 100000, 65536}}};
    }
    std::string gatewayAddress() const override { return gateway; }
    boost::asio::awaitable<void> start(RuntimeContainerConfig config) override {
        started.push_back(config);
        if (startFailure) throw std::runtime_error(*startFailure);
        // As runc refuses a second container of a name.
        if (std::find(running.begin(), running.end(), config.name) != running.end())
            throw std::runtime_error("the container " + config.name + " already runs");
        running.push_back(config.name);
        co_return;
    }
    boost::asio::awaitable<void> stop(std::string name) override {
        stopped.push_back(name);
        std::erase(running, name);
        co_return;
    }
    boost::asio::awaitable<std::shared_ptr<ProcessHandle>> exec(std::string name,
                                                                RuntimeProcessConfig config) override {
        execs.emplace_back(name, config);
        const ExecResult result = onExec ? onExec(name, config) : ExecResult{};
        co_return std::make_shared<FinishedProcess>(executor_, result.out, result.err, result.exitCode);
    }
    boost::asio::awaitable<std::optional<ContainerStatistics>> statistics(std::string name) override {
        ++statisticsCalls[name];
        auto& queue = readings[name];
        if (queue.empty()) co_return std::nullopt;
        auto reading = queue.front();
        if (queue.size() > 1) queue.pop_front();
        co_return reading;
    }
    boost::asio::awaitable<void> setMemoryTarget(std::string name, std::uint64_t bytes) override {
        targets.emplace_back(name, bytes);
        co_return;
    }
    boost::asio::awaitable<void> removeLeftovers() override {
        ++leftoverRemovals;
        co_return;
    }
    // A tree as the fake image store's layers would make it: half there when it fails, as a real
    // unpacker's may be.
    boost::asio::awaitable<void> unpackLayers(std::vector<OCILayer>, std::string targetDir,
                                              IdentityMap) override {
        unpackedInto.push_back(targetDir);
        std::filesystem::create_directories(targetDir + "/etc");
        if (unpackFailure) throw std::runtime_error(*unpackFailure);
        std::ofstream(targetDir + "/etc/os-release") << "ID=debian\n";
        co_return;
    }

    // The execs whose command line (argv[2] of "sh -c") contains `text`.
    std::size_t shellRunsContaining(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& [name, config] : execs)
            if (config.argv.size() == 3 && config.argv[2].find(text) != std::string::npos) ++n;
        return n;
    }

private:
    boost::asio::any_io_executor executor_;
};

class FakeImageStore final : public ContainerImageStore {
public:
    // The digest each reference resolves to (pull and registry), and the manifest beneath.
    std::map<std::string, std::string> digests;
    std::map<std::string, std::string> remoteDigests; // when the registry moved on
    std::optional<std::string> pullFailure;
    std::optional<std::string> registryFailure;
    // When set, a pull reports its progress and then waits for it.
    std::shared_ptr<OneShotEvent> pullGate;

    std::vector<std::pair<std::string, std::optional<RegistryAuth>>> pulls;
    std::vector<std::string> deleted;
    int registryQueries = 0;

    boost::asio::awaitable<PulledImage> pull(std::string reference, std::optional<RegistryAuth> auth,
                                             ImagePullProgress progress) override {
        pulls.emplace_back(reference, auth);
        if (pullFailure) throw std::runtime_error(*pullFailure);
        progress(40, 100);
        progress(60, 0);
        if (pullGate) co_await pullGate->wait();
        const std::string digest = digestOf(reference);
        co_return PulledImage{reference,
                              digest,
                              "sha256:" + std::string(64 - 4, '0') + digest.substr(digest.size() - 4),
                              {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"}};
    }
    boost::asio::awaitable<void> unpack(PulledImage, std::string targetDir, IdentityMap) override {
        std::filesystem::create_directories(targetDir + "/etc");
        std::ofstream(targetDir + "/etc/os-release") << "ID=debian\n";
        co_return;
    }
    // One layer standing for the image; the fake runtime makes the tree.
    boost::asio::awaitable<std::vector<OCILayer>> layers(PulledImage image) override {
        co_return std::vector<OCILayer>{{"/nonexistent/" + image.manifestDigest,
                                         "application/vnd.oci.image.layer.v1.tar", image.manifestDigest}};
    }
    boost::asio::awaitable<void> deleteReference(std::string reference) override {
        deleted.push_back(reference);
        co_return;
    }
    boost::asio::awaitable<std::string> remoteDigest(std::string reference,
                                                     std::optional<RegistryAuth>) override {
        ++registryQueries;
        if (registryFailure) throw std::runtime_error(*registryFailure);
        if (auto it = remoteDigests.find(reference); it != remoteDigests.end()) co_return it->second;
        co_return digestOf(reference);
    }

    std::string digestOf(const std::string& reference) const {
        if (auto it = digests.find(reference); it != digests.end()) return it->second;
        return "sha256:" + std::string(60, 'a') + "0001";
    }
};

} // namespace morvane::testing
