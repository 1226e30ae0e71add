#pragma once

// The mesh viewer's "Hosts": every host this computer knows, one row each, with whether it is
// live, how it is reached, its load and capabilities, how fresh its card is and its link's last
// error. Read-only; it follows the store and redraws when what it read changes.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "MorvaneAppRules/MeshViewerRules.h"

class QVBoxLayout;

namespace morvane {

class AppStoreState;
class RemoteAccess;
class TrackedReader;

// The little bar of a host's load, filled to `value` (0 to 1) in its tint.
class MeshLoadBar final : public QWidget {
public:
    MeshLoadBar(double value, const QColor& tint, QWidget* parent = nullptr);
    double value() const { return value_; }
    const QColor& tint() const { return tint_; }
    QSize sizeHint() const override { return {56, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double value_;
    QColor tint_;
};

class MeshHostRow final : public QWidget {
public:
    MeshHostRow(const AppStoreState& store, const MeshHostEntry& entry, const MeshHostSources& sources,
                QWidget* parent = nullptr);

    const std::string& hostID() const { return hostID_; }
    // The title as the row shows it.
    static std::string name(const MeshHostEntry& entry, const MeshHostSources& sources) {
        return meshHostRowName(entry, sources);
    }
    static QWidget* capabilityBadges(const RunnerPresence& card, const std::optional<PeerPresence>& peer);
    static QWidget* loadGauge(const RunnerPresence& card);

private:
    std::string hostID_;
};

class MeshHostsSection final : public QWidget {
public:
    MeshHostsSection(std::shared_ptr<AppStoreState> store, std::shared_ptr<RemoteAccess> remoteAccess,
                     QWidget* parent = nullptr);
    ~MeshHostsSection() override;

    // The gathered and collapsed hosts, as drawn now.
    std::vector<MeshHostEntry> entries() const;
    static std::vector<MeshHostEntry> collapsed(const std::vector<MeshHostEntry>& entries,
                                                const MeshHostSources& sources) {
        return collapsedMeshHostEntries(entries, sources);
    }

private:
    MeshHostSources sources() const;
    void render();

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<RemoteAccess> remoteAccess_;
    QVBoxLayout* column_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
