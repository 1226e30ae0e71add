#pragma once

// What the store benchmarks share: a scratch folder, their one project, a way to drive the
// store's work on its loop from the benchmark's thread, and durations as seconds.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane::bench {

// A fresh folder under /tmp named after `prefix`, removed with all it holds at the end.
struct BenchFolder {
    std::filesystem::path dir;
    explicit BenchFolder(const std::string& prefix) {
        std::string templ = "/tmp/" + prefix + "-XXXXXX";
        dir = ::mkdtemp(templ.data());
    }
    ~BenchFolder() { std::filesystem::remove_all(dir); }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
};

inline double secondsOf(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs `work` on `io` until it ends; its result.
template <class T> T runOnLoop(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }
    return done.get();
}

// The benchmark's project "project-1" over `root`, on "main".
inline Project benchProject(std::string name, const std::filesystem::path& root, Date createdAt) {
    Project project;
    project.id = ProjectID("project-1");
    project.name = std::move(name);
    project.rootPath = root.string();
    project.defaultBranch = "main";
    project.createdAt = createdAt;
    return project;
}

// The `index`th of the benchmark's stored chats in `project`: its transcript under
// `sessionsDir` (a header, then `events` events, every `userEvery`th a user message, the rest
// the agent's answers) and its record, working in `worktreePath`; answers the record.
inline Session writeBenchChat(SessionMetadataStore& database, const Project& project,
                              const std::filesystem::path& sessionsDir, int index, int events, int userEvery,
                              SessionStatus status, std::optional<std::string> worktreePath = std::nullopt) {
    Session s;
    s.id = SessionID::generate();
    s.projectID = project.id;
    s.title = "Refactor the parser, part " + std::to_string(index);
    s.status = status;
    s.worktreePath = std::move(worktreePath);
    s.createdAt = s.updatedAt = Date::fromUnixSeconds(1700000000 + index);
    s.transcriptPath = transcriptLocation(sessionsDir, s.id).string();
    SessionHeader header;
    header.sessionID = s.id;
    header.worktree = project.rootPath;
    header.createdAt = s.createdAt;
    { TranscriptWriter writer(s.transcriptPath, header); }
    // Written straight out: the writer syncs each append, which would make the set-up the
    // slowest part of the run.
    const CodingOptions coding{DateCoding::iso8601};
    std::ofstream out(s.transcriptPath, std::ios::app);
    for (int e = 0; e < events; ++e) {
        AgentEvent event;
        event.sessionID = s.id;
        event.at = Date::fromUnixSeconds(1700000000 + index * 300 + e);
        if (e % userEvery == 0)
            event.kind = kind::UserText{
                {"user-" + std::to_string(e / userEvery + 1), "Please look at the lexer again."}};
        else
            event.kind = kind::AssistantText{{"msg", "The tokenizer now keeps its position across lines, "
                                                     "and the tests cover the new cases."}};
        event.seq = static_cast<std::uint64_t>(e + 1);
        out << event.jsonLine(coding) << '\n';
    }
    s.lastSeq = static_cast<std::uint64_t>(events);
    database.saveSession(s);
    return s;
}

} // namespace morvane::bench
