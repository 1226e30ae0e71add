#pragma once

// The sheet that joins this computer to an existing mesh: the user pastes the join code another
// member shows, presses "Join", and the sheet waits while that computer's user answers. Success
// closes it; a failure leaves the code in the field with one sentence below it. Closing the sheet
// during an attempt cancels the attempt and says nothing. Window-modal; main thread only.

#include <QDialog>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace boost::asio {
class cancellation_signal;
}

namespace morvane {

class AppStoreState;
class RemoteAccess;
class BusySpinner;

class PairMacSheet : public QDialog {
    Q_OBJECT
public:
    PairMacSheet(std::shared_ptr<AppStoreState> store, std::shared_ptr<RemoteAccess> remoteAccess,
                 QWidget* parent = nullptr);
    ~PairMacSheet() override;

    QLineEdit* codeField() const { return code_; }
    QPushButton* joinButton() const { return join_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* errorLabel() const { return error_; }
    QLabel* waitingLabel() const { return waiting_; }
    bool pairing() const { return pairing_; }

    // Starts an attempt with the code as typed; nothing while one runs or the code is blank.
    void pair();

protected:
    void done(int result) override;
    void changeEvent(QEvent* event) override;

private:
    void render();
    void restyle();
    void finishAttempt(std::exception_ptr error);
    void cancelAttempt();

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<RemoteAccess> remoteAccess_;
    QLineEdit* code_ = nullptr;
    QLabel* instructions_ = nullptr;
    QLabel* waiting_ = nullptr;
    QLabel* error_ = nullptr;
    BusySpinner* spinner_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* join_ = nullptr;
    bool pairing_ = false;
    bool restyling_ = false;
    std::optional<std::string> errorText_;
    // Cancels the running attempt; shared with the attempt's completion, which may outlive the
    // sheet.
    std::shared_ptr<boost::asio::cancellation_signal> attemptCancel_;
};

} // namespace morvane
