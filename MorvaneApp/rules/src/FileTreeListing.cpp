#include "MorvaneAppRules/FileTreeListing.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <numeric>

namespace morvane {

namespace {

struct Listed {
    FileNode node;
    std::string sortKey;
};

// The current locale's collator, told to ignore case; none when ICU has no data for it.
icu::Collator* caseInsensitiveCollator() {
    static const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode error = U_ZERO_ERROR;
        // Under the C locale ICU picks "en_US_POSIX", whose order is by code point with case; the
        // root order stands in for the user's language there.
        const icu::Locale& wanted = icu::Locale::getDefault();
        const bool posix = std::string_view(wanted.getVariant()) == "POSIX";
        std::unique_ptr<icu::Collator> made(
            icu::Collator::createInstance(posix ? icu::Locale::getRoot() : wanted, error));
        if (U_FAILURE(error)) return std::unique_ptr<icu::Collator>();
        made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    return collator.get();
}

// One key per name, made once, so sorting a large folder compares bytes, not names.
std::string sortKey(std::string_view name) {
    icu::Collator* collator = caseInsensitiveCollator();
    if (!collator) {
        std::string folded(name);
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return folded;
    }
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    std::string key(static_cast<std::size_t>(text.length()) * 2 + 16, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(key.data());
    int32_t length = collator->getSortKey(text, bytes, static_cast<int32_t>(key.size()));
    if (length > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(length));
        length = collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), length);
    }
    // The key ends in a zero byte, which compares as part of it harmlessly; drop it all the same.
    key.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
    return key;
}

} // namespace

std::string_view FileNode::name() const {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return path;
    // A folder's path may end in a slash; its name is the component before it.
    if (slash + 1 == path.size() && slash > 0) {
        const std::size_t previous = path.find_last_of('/', slash - 1);
        const std::size_t start = previous == std::string::npos ? 0 : previous + 1;
        return std::string_view(path).substr(start, slash - start);
    }
    return std::string_view(path).substr(slash + 1);
}

namespace FileTreeListing {

std::vector<FileNode> loadChildren(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator entries(path, ec);
    if (ec) return {};
    std::vector<Listed> listed;
    for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec) return {};
        const fs::directory_entry& entry = *entries;
        std::string name = entry.path().filename().string();
        if (name == ".git") continue;
        std::error_code kindError;
        // The entry's own kind, as the listing gives it: no link is followed.
        const bool isDirectory =
            entry.symlink_status(kindError).type() == fs::file_type::directory && !kindError;
        std::string key = sortKey(name);
        listed.push_back({{entry.path().string(), isDirectory}, std::move(key)});
    }
    if (ec) return {};
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.node.isDirectory != b.node.isDirectory) return a.node.isDirectory;
        return a.sortKey < b.sortKey;
    });
    std::vector<FileNode> nodes;
    nodes.reserve(listed.size());
    for (Listed& item : listed)
        nodes.push_back(std::move(item.node));
    return nodes;
}

std::string_view icon(std::string_view name) {
    const std::size_t dot = name.find_last_of('.');
    // Without a dot (Makefile), or with only a leading one (.bashrc), a name has no extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "doc";
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Row {
        std::initializer_list<std::string_view> extensions;
        std::string_view symbol;
    };
    static const Row rows[] = {
        {{"swift"}, "swift"},
        {{"md", "markdown", "txt"}, "doc.text"},
        {{"json", "yml", "yaml", "toml", "plist"}, "curlybraces"},
        {{"png", "jpg", "jpeg", "gif", "svg", "heic"}, "photo"},
        {{"sh", "zsh", "bash"}, "terminal"},
    };
    for (const Row& row : rows)
        if (std::find(row.extensions.begin(), row.extensions.end(), extension) != row.extensions.end())
            return row.symbol;
    return "doc";
}

} // namespace FileTreeListing

} // namespace morvane
