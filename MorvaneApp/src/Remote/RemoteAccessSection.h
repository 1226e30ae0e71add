#pragma once

// Every remote-access setting in one block of the settings pane: the "Peers" section (paired
// phones and runners with their online dot and "Revoke", then the mesh computers list), chats
// that arrived before a restart while there are any, the connection methods, push and
// lock-screen approvals, and cloud runners. The Peers rows exist only while remote access runs
// or is starting.
//
// It owns the pairing window's life: "Add device…" shows the pairing sheet and opens the window,
// and the window ends whenever the sheet goes, by any route, also when the sheet was closed
// before the window had finished opening and when this section itself goes away with the
// sheet up. Main thread only.

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace morvane {

class AppStoreState;
class RemoteAccess;
class Runners;
class Transfers;
class ConnectionTransportSection;
class InterruptedArrivalsSection;
class MeshMacsView;
class PairedDeviceRow;
class PairingQRSheet;
class RunnerSection;
class SettingsSection;
class SpanboundEdgeSection;
class TrackedReader;
class UserDefaults;
struct SettingsContext;

class RemoteAccessSection : public QWidget {
    Q_OBJECT
public:
    explicit RemoteAccessSection(SettingsContext& context, QWidget* parent = nullptr);
    ~RemoteAccessSection() override;

    SettingsSection* peersSection() const { return peers_; }
    QLabel* reconnectingLabel() const { return reconnecting_; }
    QLabel* noPhonesLabel() const { return noPhones_; }
    MeshMacsView* meshMacs() const { return macs_; }
    InterruptedArrivalsSection* arrivals() const { return arrivals_; }
    // The phone and runner rows, "pairedDeviceRow:<device id>", in the store's order.
    std::vector<PairedDeviceRow*> phoneRows() const;
    // The pairing sheet while it is up.
    PairingQRSheet* pairingSheet() const;

    // What "Add device…" does: shows the sheet and opens the pairing window.
    void showPairing();

protected:
    void changeEvent(QEvent* event) override;

private:
    struct PairingWindow;
    void render();
    void restyle();
    void renderPhones();
    void pairingSheetClosed();

    std::shared_ptr<AppStoreState> store_;
    RemoteAccess& remote_;
    Runners& runners_;
    Transfers& transfers_;
    UserDefaults& defaults_;
    SettingsSection* peers_ = nullptr;
    QWidget* peerRows_ = nullptr;
    QLabel* reconnecting_ = nullptr;
    QWidget* phoneBox_ = nullptr;
    QVBoxLayout* phoneColumn_ = nullptr;
    QLabel* noPhones_ = nullptr;
    MeshMacsView* macs_ = nullptr;
    InterruptedArrivalsSection* arrivals_ = nullptr;
    std::vector<std::string> shownPhoneKeys_;
    bool phonesBuilt_ = false;
    QPointer<PairingQRSheet> pairingSheet_;
    std::shared_ptr<PairingWindow> window_;
    bool restyling_ = false;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
