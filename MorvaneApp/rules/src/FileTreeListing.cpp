#include "MorvaneAppRules/FileTreeListing.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/tblcoll.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/usetiter.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>

namespace morvane {

namespace {

// The order of names: the collator's, told to ignore case. Building a collation key is most of
// the cost of unfolding a large folder, so a name of plain ASCII gets a key of its own instead,
// one byte per character, wherever the collator orders such names character by character: then
// comparing those bytes gives exactly the collator's answer. Names with anything else, and any
// plain name compared with one of them, use the collator's key.
class NameOrder {
public:
    explicit NameOrder(const icu::Locale& locale) {
        UErrorCode error = U_ZERO_ERROR;
        // Under the C locale ICU picks "en_US_POSIX", whose order is by code point with case; the
        // root order stands in for the user's language there.
        const bool posix = std::string_view(locale.getVariant()) == "POSIX";
        collator_.reset(icu::Collator::createInstance(posix ? icu::Locale::getRoot() : locale, error));
        if (U_FAILURE(error)) {
            collator_.reset();
            return;
        }
        collator_->setStrength(icu::Collator::SECONDARY);
        plainOrder_ = makePlainOrder();
    }

    // A key of `name` that orders as the collator does among the keys of the same kind (`plain`
    // tells which kind it is).
    std::string keyOf(std::string_view name, bool& plain) const {
        plain = plainOrder_ && isPlain(name);
        if (!plain) return collationKey(name);
        std::string key;
        key.reserve(name.size());
        for (const unsigned char c : name)
            if (rank_[c] != 0) key.push_back(static_cast<char>(rank_[c]));
        return key;
    }

    std::string collationKey(std::string_view name) const {
        if (!collator_) {
            std::string folded(name);
            std::transform(folded.begin(), folded.end(), folded.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return folded;
        }
        const icu::UnicodeString text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
        std::string key(static_cast<std::size_t>(text.length()) * 2 + 16, '\0');
        int32_t length = collator_->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()),
                                               static_cast<int32_t>(key.size()));
        if (length > static_cast<int32_t>(key.size())) {
            key.resize(static_cast<std::size_t>(length));
            length = collator_->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), length);
        }
        // The key ends in a zero byte, which compares as part of it harmlessly; drop it all the same.
        key.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
        return key;
    }

private:
    static bool isPlain(std::string_view name) {
        return std::all_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x80; });
    }

    // Ranks the ASCII characters by the collator, 0 for those it ignores. Character by character
    // holds only when no ASCII character starts a contraction or expands to several weights, every
    // weighted character differs from the others at most in its primary weight, and no option
    // makes runs of characters or case count on their own (numeric order, case level, punctuation
    // shifted away).
    bool makePlainOrder() {
        UErrorCode error = U_ZERO_ERROR;
        if (collator_->getAttribute(UCOL_NUMERIC_COLLATION, error) != UCOL_OFF ||
            collator_->getAttribute(UCOL_CASE_LEVEL, error) != UCOL_OFF ||
            collator_->getAttribute(UCOL_ALTERNATE_HANDLING, error) != UCOL_NON_IGNORABLE || U_FAILURE(error))
            return false;
        icu::UnicodeSet contractions, expansions;
        const auto* rules = dynamic_cast<const icu::RuleBasedCollator*>(collator_.get());
        if (!rules) return false;
        ucol_getContractionsAndExpansions(rules->toUCollator(), contractions.toUSet(), expansions.toUSet(),
                                          true, &error);
        if (U_FAILURE(error)) return false;
        const icu::UnicodeSet ascii(0, 0x7f);
        if (expansions.containsSome(ascii)) return false;
        // A contraction counts only when it is made of ASCII alone (the root order's "l·" is not).
        icu::UnicodeSetIterator strings(contractions);
        while (strings.next()) {
            if (!strings.isString()) {
                if (strings.getCodepoint() < 0x80) return false;
                continue;
            }
            const icu::UnicodeString& text = strings.getString();
            bool allASCII = true;
            for (int32_t k = 0; k < text.length(); ++k)
                allASCII = allASCII && text.charAt(k) < 0x80;
            if (allASCII) return false;
        }

        std::array<std::string, 128> keys;
        std::optional<std::string> secondaries;
        for (int c = 0; c < 128; ++c) {
            const char text = static_cast<char>(c);
            keys[static_cast<std::size_t>(c)] = collationKey(std::string_view(&text, 1));
            const std::string& key = keys[static_cast<std::size_t>(c)];
            const std::size_t separator = key.find('\x01');
            if (separator == std::string::npos) return false;
            if (separator == 0) continue; // ignored
            const std::string rest = key.substr(separator);
            if (secondaries && *secondaries != rest) return false;
            secondaries = rest;
        }
        std::array<int, 128> order;
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return keys[static_cast<std::size_t>(a)] < keys[static_cast<std::size_t>(b)];
        });
        std::uint8_t rank = 0;
        const std::string* previous = nullptr;
        for (const int c : order) {
            const std::string& key = keys[static_cast<std::size_t>(c)];
            if (key.find('\x01') == 0) {
                rank_[static_cast<std::size_t>(c)] = 0;
                continue;
            }
            if (!previous || *previous != key) ++rank;
            previous = &key;
            rank_[static_cast<std::size_t>(c)] = rank;
        }
        return true;
    }

    std::unique_ptr<icu::Collator> collator_;
    bool plainOrder_ = false;
    std::array<std::uint8_t, 128> rank_{};
};

const NameOrder& currentNameOrder() {
    static const NameOrder order(icu::Locale::getDefault());
    return order;
}

struct Listed {
    FileNode node;
    std::string key;
    bool plain = false;
    // A plain name's collation key, made only when it meets a name that isn't plain.
    mutable std::string collationKey;
};

void sortListed(std::vector<Listed>& listed, const NameOrder& order) {
    const auto collationKeyOf = [&](const Listed& item) -> const std::string& {
        if (!item.plain) return item.key;
        if (item.collationKey.empty()) item.collationKey = order.collationKey(item.node.name());
        return item.collationKey;
    };
    std::stable_sort(listed.begin(), listed.end(), [&](const Listed& a, const Listed& b) {
        if (a.node.isDirectory != b.node.isDirectory) return a.node.isDirectory;
        if (a.plain && b.plain) return a.key < b.key;
        return collationKeyOf(a) < collationKeyOf(b);
    });
}

std::vector<FileNode> sortedNodes(std::vector<Listed>& listed, const NameOrder& order) {
    sortListed(listed, order);
    std::vector<FileNode> nodes;
    nodes.reserve(listed.size());
    for (Listed& item : listed)
        nodes.push_back(std::move(item.node));
    return nodes;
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
    const NameOrder& order = currentNameOrder();
    std::vector<Listed> listed;
    for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec) return {};
        const fs::directory_entry& entry = *entries;
        Listed item;
        item.node.path = entry.path().string();
        const std::string_view name = item.node.name();
        if (name == ".git") continue;
        // The entry's own kind, as the listing gives it: no link is followed. The kind comes
        // with the listing on most file systems, so only the others cost a stat per entry.
        std::error_code kindError;
        item.node.isDirectory =
            !entry.is_symlink(kindError) && !kindError && entry.is_directory(kindError) && !kindError;
        item.key = order.keyOf(name, item.plain);
        listed.push_back(std::move(item));
    }
    if (ec) return {};
    return sortedNodes(listed, order);
}

void sortListing(std::vector<FileNode>& nodes, const std::string& locale) {
    const NameOrder order(icu::Locale(locale.c_str()));
    std::vector<Listed> listed;
    listed.reserve(nodes.size());
    for (FileNode& node : nodes) {
        Listed item;
        item.node = std::move(node);
        item.key = order.keyOf(item.node.name(), item.plain);
        listed.push_back(std::move(item));
    }
    nodes = sortedNodes(listed, order);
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
