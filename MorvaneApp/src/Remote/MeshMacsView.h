#pragma once

// This computer's membership in its mesh of computers, as rows of the remote-access "Peers"
// section: "Add device…" (asks the host to open the pairing window and its sheet), "Join mesh…"
// while this computer is no member yet, one row per paired computer with its live state and
// "Revoke", and "Leave mesh" behind a confirmation. Every row is derived from the store on each
// change; the view keeps no copy of the mesh. Main thread only.

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/MeshPairingRules.h"

class QLabel;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace morvane {

class AppStoreState;
class RemoteAccess;
class Runners;
class PairMacSheet;
class StatusLight;
class TrackedReader;

// One paired device on a line: its symbol and label, its key fingerprint, the online dot, an
// optional caption ("via Relay"), and a red borderless "Revoke"; below, an optional orange line.
class PairedDeviceRow : public QWidget {
    Q_OBJECT
public:
    struct Content {
        std::string symbol;
        std::string label;
        std::string fingerprint;
        bool online = false;
        std::string caption;
        std::string errorLine;
    };
    explicit PairedDeviceRow(QWidget* parent = nullptr);
    void setContent(const Content& content);
    QPushButton* revokeButton() const { return revoke_; }
    QLabel* errorLabel() const { return error_; }
    QLabel* captionLabel() const { return caption_; }
    StatusLight* dot() const { return dot_; }

Q_SIGNALS:
    void revokeClicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    Content content_;
    QLabel* icon_ = nullptr;
    QLabel* label_ = nullptr;
    QLabel* fingerprint_ = nullptr;
    StatusLight* dot_ = nullptr;
    QLabel* caption_ = nullptr;
    QPushButton* revoke_ = nullptr;
    QLabel* error_ = nullptr;
    bool restyling_ = false;
};

class MeshMacsView : public QWidget {
    Q_OBJECT
public:
    MeshMacsView(std::shared_ptr<AppStoreState> store, RemoteAccess& remoteAccess, Runners& runners,
                 QWidget* parent = nullptr);
    ~MeshMacsView() override;

    QPushButton* addDeviceButton() const { return addDevice_; }
    QPushButton* joinMeshButton() const { return joinMesh_; }
    // Shown while computers of the mesh have told this one that they removed it.
    QLabel* removedNotice() const { return removedNotice_; }
    QPushButton* leaveButton() const { return leave_; }
    // The open confirmation and join sheet, null while none is shown.
    QMessageBox* leaveConfirmation() const;
    PairMacSheet* pairSheet() const;
    // The listed computers' rows, in the store's order.
    std::vector<PairedDeviceRow*> rows() const;

Q_SIGNALS:
    // "Add device…": the host shows the pairing sheet and opens the pairing window.
    void pairingRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void restyle();
    void showPairSheet();
    void askToLeave();
    void revoke(const std::string& deviceID);
    void leave();

    std::shared_ptr<AppStoreState> store_;
    RemoteAccess& remote_;
    Runners& runners_;
    QPushButton* addDevice_ = nullptr;
    QPushButton* joinMesh_ = nullptr;
    QLabel* removedNotice_ = nullptr;
    QPushButton* leave_ = nullptr;
    QVBoxLayout* rowColumn_ = nullptr;
    std::vector<MeshPairingRules::MacRow> shownRows_;
    bool rowsBuilt_ = false;
    QPointer<QMessageBox> confirmLeave_;
    QPointer<PairMacSheet> pairSheet_;
    bool restyling_ = false;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
