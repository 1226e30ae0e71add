#include "MorvaneCore/MDMEnrollment/MDMScreenClassifier.h"

#include <algorithm>
#include <cctype>

namespace morvane {

namespace {

std::string screenTrimmed(std::string_view text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::string screenLowered(std::string_view text) {
    std::string lowered(text);
    for (auto& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

// Case-insensitive for the letters the screens' texts use.
bool screenContains(std::string_view text, std::string_view needle) {
    return screenLowered(text).find(screenLowered(needle)) != std::string::npos;
}

std::u32string screenCodePoints(std::string_view text) {
    std::u32string points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80         ? 1
                           : lead >> 5 == 0x6  ? 2
                           : lead >> 4 == 0xE  ? 3
                           : lead >> 3 == 0x1E ? 4
                                               : 1;
        char32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length && i + k < text.size(); ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        points.push_back(point);
        i += static_cast<std::size_t>(length);
    }
    return points;
}

// Of equal centres the first listed wins.
std::optional<NormalizedBox> screenLowest(const std::vector<NormalizedBox>& boxes) {
    if (boxes.empty()) return std::nullopt;
    const auto lowest = std::min_element(boxes.begin(), boxes.end(),
                                         [](const auto& a, const auto& b) { return a.midY() < b.midY(); });
    return *lowest;
}

bool screenLooksLike(const std::string& label, std::string_view word) {
    const auto labelPoints = static_cast<std::int64_t>(screenCodePoints(label).size());
    const auto wordLength = static_cast<std::int64_t>(word.size());
    if (std::abs(labelPoints - wordLength) > 2) return false;
    return editDistance(label, word) <= std::max<std::int64_t>(1, wordLength / 4);
}

} // namespace

std::int64_t editDistance(std::string_view a, std::string_view b) {
    const std::u32string left = screenCodePoints(a);
    const std::u32string right = screenCodePoints(b);
    if (left.empty()) return static_cast<std::int64_t>(right.size());
    if (right.empty()) return static_cast<std::int64_t>(left.size());
    std::vector<std::int64_t> row(right.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j)
        row[j] = static_cast<std::int64_t>(j);
    for (std::size_t i = 1; i <= left.size(); ++i) {
        std::int64_t diagonal = row[0];
        row[0] = static_cast<std::int64_t>(i);
        for (std::size_t j = 1; j <= right.size(); ++j) {
            const std::int64_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (left[i - 1] == right[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

bool isSettingsCountLine(std::string_view line) {
    const std::string lowered = screenLowered(screenTrimmed(line));
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= lowered.size()) {
        const std::size_t blank = std::min(lowered.find(' ', start), lowered.size());
        if (blank > start) pieces.push_back(lowered.substr(start, blank - start));
        start = blank + 1;
    }
    if (pieces.size() != 2) return false;
    const bool numeral =
        std::all_of(pieces[0].begin(), pieces[0].end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    return numeral && (pieces[1] == "setting" || pieces[1] == "settings");
}

std::string authSheetKey(std::string_view screenText) {
    if (screenContains(screenText, "Certificate Trust") || screenContains(screenText, "System Certificate"))
        return "certificate-trust";
    if (screenContains(screenText, "remote management") || screenContains(screenText, "enroll you in"))
        return "mdm-enroll";
    if (screenContains(screenText, "modify your system settings")) return "modify-settings";
    if (screenContains(screenText, "configuration profile") || screenContains(screenText, "install a new"))
        return "profile-install";
    return "generic";
}

std::optional<NormalizedBox> passwordFieldBox(const std::vector<RecognizedLine>& lines) {
    std::vector<NormalizedBox> matches;
    for (const auto& line : lines) {
        const std::string label = screenLowered(screenTrimmed(line.text));
        if (label.empty() || screenCodePoints(label).size() > 14) continue;
        for (const std::string_view word : {"password", "passcode", "pin"}) {
            if (screenLooksLike(label, word)) {
                matches.push_back(line.box);
                break;
            }
        }
    }
    return screenLowest(matches);
}

UAMDMApprovalAction uamdmApprovalAction(const std::vector<RecognizedLine>& lines,
                                        const ProfileTarget& profile) {
    std::vector<std::string> texts;
    std::string screen;
    for (const auto& line : lines) {
        texts.push_back(screenTrimmed(line.text));
        screen += (screen.empty() ? "" : " ") + texts.back();
    }
    const auto has = [&](std::string_view needle) { return screenContains(screen, needle); };
    const auto anyLineEquals = [&](std::string_view wanted) {
        return std::find(texts.begin(), texts.end(), wanted) != texts.end();
    };

    if (has("installation failed") || has("could not be verified") || has("failed to install"))
        return {UAMDMApprovalAction::InstallFailed{screen}};
    const bool rowShown = has(profile.rowKeyword);
    if (rowShown && !has("not installed")) {
        const bool counted =
            std::any_of(texts.begin(), texts.end(), [](const auto& t) { return isSettingsCountLine(t); });
        if (anyLineEquals("Installed") || has("This profile is installed") || counted)
            return {UAMDMApprovalAction::Installed{}};
    }
    if (has("Enter your password") || has("enter password")) {
        if (const auto field = passwordFieldBox(lines))
            return {UAMDMApprovalAction::Authenticate{authSheetKey(screen), *field}};
    }
    if (rowShown || has("Morvane Device Management") || has("install this device profile") ||
        (has("Device Management") && has("Morvane"))) {
        std::vector<NormalizedBox> buttons;
        for (const std::string_view caption : {"Enroll", "Install", "Install\u2026", "Install..."})
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (texts[i] == caption) buttons.push_back(lines[i].box);
        // The captions are collected caption by caption; the lowest of all of them is pressed.
        if (const auto button = screenLowest(buttons)) return {UAMDMApprovalAction::Install{*button}};
    }
    std::vector<NormalizedBox> rows;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (screenContains(texts[i], profile.rowKeyword)) rows.push_back(lines[i].box);
    if (const auto row = screenLowest(rows)) return {UAMDMApprovalAction::OpenEnrollmentProfile{*row}};
    return {UAMDMApprovalAction::Unknown{}};
}

std::string stateLabel(const UAMDMApprovalAction& action) {
    struct Labels {
        std::string operator()(const UAMDMApprovalAction::OpenEnrollmentProfile&) const {
            return "open-enrollment-profile";
        }
        std::string operator()(const UAMDMApprovalAction::Install&) const { return "install"; }
        std::string operator()(const UAMDMApprovalAction::Authenticate& a) const {
            return "authenticate-" + a.sheet;
        }
        std::string operator()(const UAMDMApprovalAction::InstallFailed&) const { return "install-failed"; }
        std::string operator()(const UAMDMApprovalAction::Installed&) const { return "installed"; }
        std::string operator()(const UAMDMApprovalAction::Unknown&) const { return "unknown"; }
    };
    return std::visit(Labels{}, action.value);
}

} // namespace morvane
