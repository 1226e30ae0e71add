#pragma once

// The application's side of software updates: two small states the sidebar banner and the
// settings section draw. This build has no update feed, so nothing is ever offered.

#include <QObject>
#include <memory>

namespace morvane {

// What checks a feed and installs; the moc'ed default constructor destroys one, so it is
// complete here.
class UpdateDriver {
public:
    virtual ~UpdateDriver() = default;
};

class AppUpdater : public QObject {
    Q_OBJECT
public:
    // No driver: not configured.
    explicit AppUpdater(std::unique_ptr<UpdateDriver> driver = nullptr, QObject* parent = nullptr);
    ~AppUpdater() override;
    bool isConfigured() const { return isConfigured_; }

Q_SIGNALS:
    void changed();

private:
    bool isConfigured_ = false;
    std::unique_ptr<UpdateDriver> driver_;
};

} // namespace morvane
