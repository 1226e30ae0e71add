#pragma once

// The mesh viewer's one-line health summary: whether the mesh runs, how many peers are linked,
// the phones connected in, the transports listened on, and what is parked, moving or dispatched
// here. The store's part follows the store; the three counts come from the viewer's refresh.

#include <QWidget>
#include <memory>
#include <string_view>

namespace morvane {

class AppStoreState;
class RemoteAccess;
class StatusChip;
class TrackedReader;

class MeshHealthSummaryRow final : public QWidget {
public:
    MeshHealthSummaryRow(std::shared_ptr<AppStoreState> store,
                         std::shared_ptr<const RemoteAccess> remoteAccess, QWidget* parent = nullptr);
    ~MeshHealthSummaryRow() override;

    void setCounts(std::size_t queuedCount, std::size_t transferCount, std::size_t spanfieldSessionCount);

    static StatusChip* chip(const QString& text, std::string_view systemImage, const QColor& tint);

private:
    void render();

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<const RemoteAccess> remoteAccess_;
    std::size_t queued_ = 0;
    std::size_t transfers_ = 0;
    std::size_t spanfieldSessions_ = 0;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
