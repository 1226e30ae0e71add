// A stand-in for the guest's settings while a device-management profile waits for approval:
// the profile list, the profile's detail with its Enroll button, the password sheet and the
// installed profile, in turn, as a person's clicks and typing move it on. Tests drive it through
// XTest and read its screens back.
//
//   morvane-fake-settings-window <state file> <expected password file> [--screen NAME] [--fail]
//
// The state file holds the current screen's name ("list", "detail", "password", "installed",
// "failed") and, after it, one line per widget a test may need: "<name> x y width height" in
// screen pixels. The password is read from a file, so that it never appears in a command line.
// With --fail a correct password leads to an install-failure alert instead of the installed
// profile.

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

class FakeSettingsRow : public QLabel {
public:
    using QLabel::QLabel;
    std::function<void()> doubleClicked;

protected:
    void mouseDoubleClickEvent(QMouseEvent*) override {
        if (doubleClicked) doubleClicked();
    }
};

QLabel* fakeSettingsLabel(const QString& text, int points, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSize(points);
    label->setFont(font);
    return label;
}

class FakeSettingsWindow : public QStackedWidget {
public:
    FakeSettingsWindow(QString statePath, QString password, bool fail)
        : statePath_(std::move(statePath)), password_(std::move(password)), fail_(fail) {
        setStyleSheet("QWidget { background: white; color: black; font-size: 20px; }"
                      "QPushButton { border: 2px solid #555; padding: 10px 28px; background: #eee; }"
                      "QLineEdit { border: 2px solid #555; padding: 8px; min-width: 320px; }");
        addScreen("list", buildList());
        addScreen("detail", buildDetail());
        addScreen("password", buildPassword());
        addScreen("installed", buildInstalled());
        addScreen("failed", buildFailed());
    }

    void show(const QString& name) {
        setCurrentIndex(names_.indexOf(name));
        if (name == "password") {
            field_->clear();
            field_->setFocus();
        }
        // Written once the screen is laid out and painted.
        QTimer::singleShot(300, this, [this] { writeState(); });
    }

private:
    void addScreen(const QString& name, QWidget* screen) {
        names_ << name;
        addWidget(screen);
    }

    QWidget* buildList() {
        auto* page = new QWidget(this);
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(80, 60, 80, 60);
        layout->addWidget(fakeSettingsLabel("Device Management", 26, page));
        layout->addSpacing(40);
        layout->addWidget(fakeSettingsLabel("Downloaded", 18, page));
        auto* row = new FakeSettingsRow("Morvane MDM Enrollment", page);
        row->doubleClicked = [this] { show("detail"); };
        layout->addWidget(row);
        widgets_["row"] = row;
        layout->addStretch();
        return page;
    }

    QWidget* buildDetail() {
        auto* page = new QWidget(this);
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(80, 60, 80, 60);
        layout->addWidget(fakeSettingsLabel("Morvane MDM Enrollment", 26, page));
        layout->addWidget(fakeSettingsLabel("Morvane Device Management", 18, page));
        layout->addSpacing(30);
        layout->addWidget(fakeSettingsLabel("Do you want to install this device profile?", 18, page));
        layout->addStretch();
        auto* buttons = new QHBoxLayout();
        buttons->addStretch();
        auto* cancel = new QPushButton("Cancel", page);
        auto* enroll = new QPushButton("Enroll", page);
        buttons->addWidget(cancel);
        buttons->addSpacing(60);
        buttons->addWidget(enroll);
        layout->addLayout(buttons);
        connect(enroll, &QPushButton::clicked, this, [this] { show("password"); });
        widgets_["enroll"] = enroll;
        return page;
    }

    QWidget* buildPassword() {
        auto* page = new QWidget(this);
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(240, 200, 240, 200);
        layout->addWidget(fakeSettingsLabel("Device Management", 22, page));
        layout->addWidget(
            fakeSettingsLabel("Profiles is trying to enroll you in a remote management service.", 16, page));
        layout->addWidget(fakeSettingsLabel("Enter your password to allow this.", 16, page));
        layout->addSpacing(30);
        field_ = new QLineEdit(page);
        field_->setEchoMode(QLineEdit::Password);
        // Like the guest's own field: its caption sits inside it until something is typed.
        field_->setPlaceholderText("Password");
        field_->setStyleSheet("QLineEdit { color: black; } QLineEdit[text=\"\"] { color: #333; }");
        layout->addWidget(field_);
        layout->addStretch();
        connect(field_, &QLineEdit::returnPressed, this, [this] {
            if (field_->text() != password_) {
                field_->clear();
                return;
            }
            show(fail_ ? "failed" : "installed");
        });
        widgets_["field"] = field_;
        return page;
    }

    QWidget* buildInstalled() {
        auto* page = new QWidget(this);
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(80, 60, 80, 60);
        layout->addWidget(fakeSettingsLabel("Device Management", 26, page));
        layout->addSpacing(40);
        layout->addWidget(fakeSettingsLabel("Morvane MDM Enrollment", 18, page));
        layout->addWidget(fakeSettingsLabel("Installed", 18, page));
        layout->addWidget(fakeSettingsLabel("3 settings", 18, page));
        layout->addStretch();
        return page;
    }

    QWidget* buildFailed() {
        auto* page = new QWidget(this);
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(240, 200, 240, 200);
        layout->addWidget(fakeSettingsLabel("Profile Installation Failed", 22, page));
        layout->addWidget(
            fakeSettingsLabel("The server certificate for the MDM payload could not be verified.", 16, page));
        layout->addStretch();
        return page;
    }

    void writeState() {
        QSaveFile file(statePath_);
        if (!file.open(QIODevice::WriteOnly)) return;
        QString text = names_.at(currentIndex()) + "\n";
        for (auto it = widgets_.cbegin(); it != widgets_.cend(); ++it) {
            if (!it.value()->isVisible()) continue;
            const QPoint origin = it.value()->mapToGlobal(QPoint(0, 0));
            text += QString("%1 %2 %3 %4 %5\n")
                        .arg(it.key())
                        .arg(origin.x())
                        .arg(origin.y())
                        .arg(it.value()->width())
                        .arg(it.value()->height());
        }
        file.write(text.toUtf8());
        file.commit();
    }

    QString statePath_;
    QString password_;
    bool fail_ = false;
    QStringList names_;
    QMap<QString, QWidget*> widgets_;
    QLineEdit* field_ = nullptr;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) return 2;
    QFile passwordFile(args.at(2));
    if (!passwordFile.open(QIODevice::ReadOnly)) return 2;
    const QString password = QString::fromUtf8(passwordFile.readAll()).trimmed();
    const int screenAt = args.indexOf("--screen");
    const QString first = screenAt > 0 && screenAt + 1 < args.size() ? args.at(screenAt + 1) : "list";

    FakeSettingsWindow window(args.at(1), password, args.contains("--fail"));
    window.setGeometry(app.primaryScreen()->geometry());
    window.QWidget::show();
    window.activateWindow();
    window.show(first);
    return app.exec();
}
