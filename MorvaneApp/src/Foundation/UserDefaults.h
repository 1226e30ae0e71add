#pragma once

// The user's defaults as the interface sees them: the settings store, plus a signal whenever the
// interface writes a key, so that a change made in one window shows at once in every other.

#include <QObject>
#include <string>
#include <string_view>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

class UserDefaults : public QObject {
    Q_OBJECT
public:
    explicit UserDefaults(SettingsStore& store, QObject* parent = nullptr) : QObject(parent), store_(store) {}

    SettingsStore& store() const { return store_; }
    // Writes through to the store and announces the key.
    void set(std::string_view key, SettingsStore::Value value) {
        store_.set(key, std::move(value));
        Q_EMIT changed(QString::fromUtf8(key.data(), static_cast<int>(key.size())));
    }
    void remove(std::string_view key) {
        store_.remove(key);
        Q_EMIT changed(QString::fromUtf8(key.data(), static_cast<int>(key.size())));
    }

Q_SIGNALS:
    void changed(const QString& key);

private:
    SettingsStore& store_;
};

} // namespace morvane
