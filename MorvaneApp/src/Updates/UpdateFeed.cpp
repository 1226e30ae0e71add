#include "Updates/UpdateFeed.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QUrl>
#include <algorithm>
#include <cctype>

namespace morvane::UpdateFeed {

namespace {

constexpr std::size_t longestVersionName = 64;

std::vector<std::string_view> versionParts(std::string_view version, std::string_view& suffix) {
    const std::size_t end = version.find_first_of("-+");
    suffix = end == std::string_view::npos ? std::string_view{} : version.substr(end);
    std::string_view numbers = version.substr(0, end);
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t dot = numbers.find('.');
        parts.push_back(numbers.substr(0, dot));
        if (dot == std::string_view::npos) break;
        numbers.remove_prefix(dot + 1);
    }
    return parts;
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

int comparePart(std::string_view left, std::string_view right) {
    if (allDigits(left) && allDigits(right)) {
        while (left.size() > 1 && left.front() == '0')
            left.remove_prefix(1);
        while (right.size() > 1 && right.front() == '0')
            right.remove_prefix(1);
        if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
    }
    const int order = left.compare(right);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

} // namespace

std::vector<UpdateFeedEntry> parse(std::string_view document) {
    QJsonParseError error{};
    const QJsonDocument json =
        QJsonDocument::fromJson(QByteArray(document.data(), static_cast<qsizetype>(document.size())), &error);
    if (error.error != QJsonParseError::NoError || !json.isObject() ||
        !json.object().value("versions").isArray())
        throw UpdateFeedError("The update feed could not be read.");
    std::vector<UpdateFeedEntry> entries;
    for (const QJsonValue& item : json.object().value("versions").toArray()) {
        const QJsonObject object = item.toObject();
        UpdateFeedEntry entry;
        entry.version = object.value("version").toString().toStdString();
        entry.displayVersion = object.value("displayVersion").toString().toStdString();
        if (entry.displayVersion.empty()) entry.displayVersion = entry.version;
        entry.url = object.value("url").toString().toStdString();
        if (object.value("signature").isString())
            entry.signature = object.value("signature").toString().toStdString();
        const double length = object.value("length").toDouble(0);
        if (length > 0 && length < 9.0e15) entry.length = static_cast<std::uint64_t>(length);
        entry.informationOnly = object.value("informationOnly").toBool(false);
        if (!isPlainVersionName(entry.version)) continue;
        if (!entry.informationOnly && entry.url.empty()) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

int compareVersions(std::string_view left, std::string_view right) {
    std::string_view leftSuffix, rightSuffix;
    const std::vector<std::string_view> a = versionParts(left, leftSuffix);
    const std::vector<std::string_view> b = versionParts(right, rightSuffix);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string_view x = i < a.size() ? a[i] : std::string_view("0");
        const std::string_view y = i < b.size() ? b[i] : std::string_view("0");
        if (const int order = comparePart(x, y); order != 0) return order;
    }
    if (leftSuffix.empty() != rightSuffix.empty()) return leftSuffix.empty() ? 1 : -1;
    if (leftSuffix.empty()) return 0;
    // "-beta.10" after "-beta.2": the suffix compares part by part too.
    return compareVersions(leftSuffix.substr(1), rightSuffix.substr(1));
}

std::optional<UpdateFeedEntry> newest(const std::vector<UpdateFeedEntry>& entries, std::string_view current) {
    const UpdateFeedEntry* best = nullptr;
    for (const UpdateFeedEntry& entry : entries)
        if (compareVersions(entry.version, current) > 0 &&
            (!best || compareVersions(entry.version, best->version) > 0))
            best = &entry;
    if (!best) return std::nullopt;
    return *best;
}

bool isPlainVersionName(std::string_view version) {
    if (version.empty() || version.size() > longestVersionName) return false;
    if (!std::isalnum(static_cast<unsigned char>(version.front()))) return false;
    return std::all_of(version.begin(), version.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

bool isAllowedAddress(std::string_view url, bool allowLoopbackHTTP) {
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return false;
    if (parsed.scheme() == QLatin1String("https")) return true;
    if (parsed.scheme() != QLatin1String("http") || !allowLoopbackHTTP) return false;
    const QString host = parsed.host();
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") ||
           host == QLatin1String("localhost");
}

} // namespace morvane::UpdateFeed
