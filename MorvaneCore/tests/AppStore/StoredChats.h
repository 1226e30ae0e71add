#pragma once

// A stored chat as the open chat's and the live chats' tests lay one down before they open it: a
// record of a project's chat awaiting input, saved with a transcript whose header names its
// worktree, at one fixed moment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane::testing {

// The project the stored chats belong to, "Parser" on the branch main, its repository at `root`,
// saved in `database`.
inline Project saveStoredChatsProject(SQLiteMetadataStore& database, const std::filesystem::path& root) {
    Project project;
    project.id = ProjectID("project-1");
    project.name = "Parser";
    project.rootPath = root.string();
    project.defaultBranch = "main";
    project.createdAt = Date::fromUnixSeconds(1'700'000'000);
    database.saveProject(project);
    return project;
}

// An event of the chat `id` at the stored chats' moment.
inline AgentEvent storedChatEvent(const SessionID& id, AgentEvent::Kind kind) {
    AgentEvent e;
    e.sessionID = id;
    e.at = Date::fromUnixSeconds(1'700'000'000);
    e.kind = std::move(kind);
    return e;
}

// A chat of `project` titled after `id`, awaiting input, saved in `database`, whose transcript in
// `transcripts` holds what `write` appends after its header.
inline Session saveStoredChat(SQLiteMetadataStore& database, const std::filesystem::path& transcripts,
                              const Project& project, const std::string& id,
                              std::optional<std::string> worktreePath,
                              const std::function<void(TranscriptWriter&, const SessionID&)>& write,
                              std::optional<std::string> summary = std::nullopt) {
    Session s;
    s.id = SessionID(id);
    s.projectID = project.id;
    s.title = "Chat " + id;
    s.status = SessionStatus::awaitingInput;
    s.createdAt = s.updatedAt = Date::fromUnixSeconds(1'700'000'000);
    s.worktreePath = std::move(worktreePath);
    s.summary = std::move(summary);
    s.transcriptPath = transcriptLocation(transcripts, s.id).string();
    SessionHeader header;
    header.sessionID = s.id;
    header.worktree = s.worktreePath.value_or(project.rootPath);
    header.createdAt = s.createdAt;
    TranscriptWriter writer(s.transcriptPath, header);
    write(writer, s.id);
    writer.sync();
    s.lastSeq = writer.lastSeq();
    database.saveSession(s);
    return s;
}

// The same whose transcript holds one user message and one reply per text: user messages are the
// odd sequence numbers.
inline Session saveStoredChatOfTexts(SQLiteMetadataStore& database, const std::filesystem::path& transcripts,
                                     const Project& project, const std::string& id,
                                     const std::vector<std::string>& userTexts,
                                     std::optional<std::string> worktreePath = std::nullopt) {
    return saveStoredChat(
        database, transcripts, project, id, std::move(worktreePath),
        [&](TranscriptWriter& writer, const SessionID& chat) {
            int n = 0;
            for (const auto& text : userTexts) {
                ++n;
                writer.append(storedChatEvent(chat, kind::UserText{{"user-" + std::to_string(n), text}}));
                writer.append(storedChatEvent(
                    chat, kind::AssistantText{{"reply-" + std::to_string(n), "Reply " + text}}));
            }
        });
}

} // namespace morvane::testing
