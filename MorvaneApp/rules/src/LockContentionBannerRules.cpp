/*
 * Composes the text and styling of the banner shown when a chat waits for file locks, with content
 * choosing between the waiting and the deadlocked form and the list helpers supplying its wording.
 */
#include "MorvaneAppRules/LockContentionBannerRules.h"

namespace morvane::LockContentionBannerRules {

namespace {

constexpr std::size_t namedFiles = 3;

} // namespace

// Five files a to e read "a, b, c, +2 more"; an empty list gives an empty string.
std::string fileList(const std::vector<std::string>& files) {
    std::string list;
    for (std::size_t i = 0; i < files.size() && i < namedFiles; ++i) {
        if (i) list += ", ";
        list += files[i];
    }
    if (files.size() > namedFiles) list += ", +" + std::to_string(files.size() - namedFiles) + " more";
    return list;
}

std::string holderList(const std::vector<LockWaitInfo::Holder>& holders) {
    if (holders.empty()) return "another active chat";
    std::string list;
    for (const LockWaitInfo::Holder& holder : holders) {
        // The quotes make the text non-empty after the first holder, so the separator is right
        // even when a title is blank.
        if (!list.empty()) list += ", ";
        list += "\u201c" + holder.title + "\u201d";
    }
    return list;
}

std::string releaseTitle(std::string_view holderTitle) {
    return "Release \u201c" + std::string(holderTitle) + "\u201d\u2019s locks";
}

Content content(const LockWaitInfo& wait, bool deadlocked) {
    Content c;
    const std::string files = fileList(wait.files);
    const std::string holders = holderList(wait.holders);
    if (deadlocked) {
        c.title = std::string(deadlockedTitle);
        c.symbol = deadlockedSymbol;
        c.attentionTitle = true;
        c.explanation = "This chat and " + holders + " each hold a file the other needs (" + files +
                        ") \u2014 neither can proceed until one releases.";
        c.tint = Tint::attention;
        c.fillOpacity = 0.08;
        c.strokeOpacity = 0.35;
    } else {
        c.title = std::string(waitingTitle);
        c.symbol = waitingSymbol;
        c.explanation =
            files + " is held by " + holders + ". This chat resumes automatically when that work lands.";
        c.tint = Tint::primary;
        c.fillOpacity = 0.04;
        c.strokeOpacity = 0.08;
    }
    // Both forms hand over the holders, so a waiting banner can offer releases as well as a
    // deadlocked one.
    c.releases = wait.holders;
    return c;
}

} // namespace morvane::LockContentionBannerRules
