// What the store derives from the mesh: the sidebar's projects across the user's computers
// (another computer's project shown on its own only when no local project stands for it), the
// row of any project, the open chat's record while it lives on another computer, and the label
// this computer signs the user's answers with. Nothing is cached: every read recomputes from the
// observed state, so a view that reads it follows every change of its inputs.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Git/RepositoryIdentity.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/ProjectDescriptor.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

constexpr std::string_view meshStateAnotherComputer = "another computer";

std::string meshStateHostLabel(const PeerPresence& peer) {
    return peer.label.empty() ? std::string(meshStateAnotherComputer) : peer.label;
}

ProjectSummary meshStateRemoteRow(const ProjectID& id, const std::string& name, bool controlled,
                                  const PeerPresence& peer) {
    return ProjectSummary(id, name, controlled, false, false, peer.deviceID, meshStateHostLabel(peer));
}

} // namespace

std::vector<ProjectSummary> AppStore::sidebarProjects() const {
    std::vector<ProjectSummary> rows;
    for (const Project& project : projects())
        rows.emplace_back(project, isMorvaneControlled(project));

    for (const PeerPresence& peer : meshPeers()) {
        if (!peer.connected) continue;
        std::set<std::string> seen;
        if (peer.dashboard)
            for (const WireProject& project : peer.dashboard->projects) {
                seen.insert(project.id.rawValue());
                if (localProjectID(project.id, peer.deviceID, project.name)) continue;
                rows.push_back(
                    meshStateRemoteRow(project.id, project.name, project.isMorvaneControlled, peer));
            }
        for (const wire::SessionSummary& chat : peer.sessions) {
            if (chat.archived) continue;
            // A chat this computer sent to a runner from one of its own projects shows under that
            // project.
            if (auto mirror = runners_->spanfieldMirrors().find(chat.sessionID);
                mirror != runners_->spanfieldMirrors().end() &&
                projectsByID().contains(mirror->second.originProjectID))
                continue;
            if (!seen.insert(chat.projectID).second) continue;
            const ProjectID id(chat.projectID);
            if (localProjectID(id, peer.deviceID, chat.projectName)) continue;
            rows.push_back(meshStateRemoteRow(id, chat.projectName, false, peer));
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ProjectSummary& a, const ProjectSummary& b) { return nameOrder(a, b); });
    return rows;
}

std::optional<ProjectID> AppStore::localProjectID(const ProjectID& peerProject, const std::string& hostID,
                                                  const std::string& name) const {
    return morvane::localProjectID(*this, peerProject, hostID, name);
}

std::optional<ProjectSummary> AppStore::projectSummary(const ProjectID& id) const {
    return morvane::projectSummary(*this, id);
}

void AppStore::refreshOpenRemoteSessionStatus() {
    const std::optional<std::string>& host = openHostID();
    const std::optional<SessionID>& session = openSessionID();
    if (!host || !session) return;
    auto peer = std::find_if(meshPeers().begin(), meshPeers().end(),
                             [&](const PeerPresence& p) { return p.connected && p.deviceID == *host; });
    if (peer == meshPeers().end()) return;
    auto listed = std::find_if(peer->sessions.begin(), peer->sessions.end(),
                               [&](const wire::SessionSummary& s) { return s.sessionID == *session; });
    if (listed == peer->sessions.end()) return;
    Session record = OpenChat::remoteSession(*listed);
    if (openSession() && *openSession() == record) return;
    setOpenSession(std::move(record));
}

std::string AppStore::localResponderID() const {
    return ResponderLabel::compose(remoteAccess_->syncHostName(), localDeviceFingerprint());
}

} // namespace morvane
