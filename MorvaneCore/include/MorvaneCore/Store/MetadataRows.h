#pragma once

// The metadata store's flat rows, one field per column and named as the column, and their
// conversions to and from the engine's records. Writing sets every column (an absent optional
// is NULL, so an update never keeps an old value); reading never fails on what an older or
// newer build, or damage, left in an enumeration or settings column: those take fixed
// fallbacks. Every table is keyed by its `id` column.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneCore/Store/Todo.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

struct ProjectRow {
    static constexpr std::string_view tableName = "project";

    std::string id;
    std::string name;
    std::string root_path;
    std::string default_branch;
    std::optional<std::string> auto_ship_branch;
    std::optional<std::string> default_backend;
    std::optional<std::string> worktree_base;
    std::optional<std::string> setup_script;
    std::string setup_policy;
    std::optional<std::string> sandbox_config; // the settings' own JSON, compact
    std::optional<std::string> skerrow_config; // likewise
    std::optional<bool> build_run_github_credentials;
    Date created_at;
    std::optional<Date> archived_at;
};
BOOST_DESCRIBE_STRUCT(ProjectRow, (),
                      (id, name, root_path, default_branch, auto_ship_branch, default_backend, worktree_base,
                       setup_script, setup_policy, sandbox_config, skerrow_config,
                       build_run_github_credentials, created_at, archived_at))

// Named apart from the sidebar's chat row widget, which lives in the same namespace: one name for
// two classes would let the linker take one's members for the other's.
struct SessionRecordRow {
    static constexpr std::string_view tableName = "session";

    std::string id;
    std::string project_id;
    std::string backend;
    std::optional<std::string> backend_session_id;
    std::string title;
    std::string status;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    std::optional<std::string> base_sha;
    std::optional<std::string> parent_ref;
    std::optional<std::string> root_ref;
    std::optional<std::string> parent_session_id;
    std::optional<std::string> spawned_by_session_id;
    std::optional<std::string> root_spawned_by_session_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::int64_t last_seq = 0;
    std::int64_t revert_epoch = 0;
    std::string transcript_path;
    std::optional<std::string> native_transcript_path;
    std::optional<std::int64_t> diff_files; // the difference is present exactly when this is
    std::optional<std::int64_t> diff_added;
    std::optional<std::int64_t> diff_removed;
    std::optional<std::int64_t> ahead;
    std::optional<std::int64_t> behind;
    bool auto_ = false; // column "auto": the field cannot take a keyword's name
    bool auto_ship = false;
    std::optional<std::string> ship_branch;
    bool favorite = false;
    bool archived = false;
    std::optional<Date> archived_at;
    std::optional<std::string> moved_to_device_id;
    std::optional<Date> moved_at;
    std::optional<std::string> arrived_from_device_id;
    std::optional<Date> arrived_at;
    std::optional<std::string> spanfield_origin_device_id;
    bool unseen_completion = false;
    bool last_event_was_autoship = false;
    bool auto_ship_failed = false;
    bool auto_ship_conflict = false;
    std::optional<std::string> summary;
    std::optional<std::string> keywords;
    std::optional<std::string> last_turn_disposition;
    std::optional<Date> last_user_message_at;
    Date created_at;
    Date updated_at;

    static constexpr std::string_view codingKey(std::string_view field) {
        return field == "auto_" ? std::string_view("auto") : field;
    }
};
BOOST_DESCRIBE_STRUCT(SessionRecordRow, (),
                      (id, project_id, backend, backend_session_id, title, status, worktree_path, branch,
                       base_sha, parent_ref, root_ref, parent_session_id, spawned_by_session_id,
                       root_spawned_by_session_id, model, effort, last_seq, revert_epoch, transcript_path,
                       native_transcript_path, diff_files, diff_added, diff_removed, ahead, behind, auto_,
                       auto_ship, ship_branch, favorite, archived, archived_at, moved_to_device_id, moved_at,
                       arrived_from_device_id, arrived_at, spanfield_origin_device_id, unseen_completion,
                       last_event_was_autoship, auto_ship_failed, auto_ship_conflict, summary, keywords,
                       last_turn_disposition, last_user_message_at, created_at, updated_at))

struct ApprovalRow {
    static constexpr std::string_view tableName = "approval";

    std::string id;
    std::string session_id;
    std::optional<std::string> tool_call_id;
    std::string tool_name;
    std::string title;
    std::string risk;
    std::string input; // canonical JSON text
    Date created_at;
    // Filled only when the approval is resolved; a resolved row is never read back as a request.
    std::optional<Date> resolved_at;
    std::optional<std::string> decision; // encodeDecision's text
    std::optional<std::string> decided_by;
};
BOOST_DESCRIBE_STRUCT(ApprovalRow, (),
                      (id, session_id, tool_call_id, tool_name, title, risk, input, created_at, resolved_at,
                       decision, decided_by))

struct TodoRow {
    static constexpr std::string_view tableName = "todo";

    std::string id;
    std::string text;
    std::optional<std::string> project_id;
    std::string status;
    std::optional<std::string> dispatched_session_id;
    std::optional<std::string> summary;
    std::optional<std::string> triage_level;
    std::optional<std::int64_t> triage_rank;
    std::optional<std::string> triage_reason;
    Date created_at;
    Date updated_at;
};
BOOST_DESCRIBE_STRUCT(TodoRow, (),
                      (id, text, project_id, status, dispatched_session_id, summary, triage_level,
                       triage_rank, triage_reason, created_at, updated_at))

// Keyed by transfer_id rather than id.
struct TransferRow {
    static constexpr std::string_view tableName = "session_transfer";

    std::string transfer_id;
    std::string session_id;
    std::string direction;
    std::string peer_device_id;
    std::string state;
    Date created_at;
    Date updated_at;
};
BOOST_DESCRIBE_STRUCT(TransferRow, (),
                      (transfer_id, session_id, direction, peer_device_id, state, created_at, updated_at))

struct MeshDispatchRow {
    static constexpr std::string_view tableName = "mesh_dispatch";

    std::string id;
    std::string project_id;
    std::string message;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<bool> auto_; // column "auto"
    Date created_at;
};
BOOST_DESCRIBE_STRUCT(MeshDispatchRow, (), (id, project_id, message, model, effort, auto_, created_at))

// Settings that fail to encode are left out (NULL) rather than failing the save.
ProjectRow toRow(const Project& project);
Project toProject(const ProjectRow& row);

// Raises CodingError (invalidValue) when lastSeq or revertEpoch is 2^63 or more: the columns
// are signed, and a wrapped counter would read back as 0. The queued messages are not stored.
SessionRecordRow toRow(const Session& session);
// By value: a loaded row is moved into the session rather than copied.
Session toSession(SessionRecordRow row);

// The resolution columns are NULL and the suggested decision is not stored.
ApprovalRow toRow(const ApprovalRequest& request);
ApprovalRequest toApprovalRequest(const ApprovalRow& row);

TodoRow toRow(const Todo& todo);
Todo toTodo(const TodoRow& row);

TransferRow toRow(const SessionTransferLock& lock);
// A direction other than "inbound" reads outbound; a state that names none of the eight reads
// offering, so a lock whose state a newer build wrote keeps holding its session.
SessionTransferLock toSessionTransferLock(const TransferRow& row);

MeshDispatchRow toRow(const MeshDispatchRecord& record);
MeshDispatchRecord toMeshDispatchRecord(const MeshDispatchRow& row);

// The text of the `decision` column: the decision's keyed JSON, compact. Raises the encoder's
// error (JSONError) when the decision cannot be encoded.
std::string encodeDecision(const Decision& decision);

} // namespace morvane
