// Inline styling through cmark-gfm. cmark parses whole documents, so a fragment that would
// open a block ("# ", "- ", "1. ", "> ", a fence, a reference definition, raw HTML) has the
// character that opens it escaped, line by line, until cmark reads the fragment as one
// paragraph; an escaped character shows as itself, so the text is the fragment as written.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "MorvaneAppRules/Markdown.h"

namespace morvane::markdown {
namespace {

struct ParserDeleter {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
// Used on the document alone, since freeing a node frees its children too.
struct NodeDeleter {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
    void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

// Registration is process-wide and runs once under the static's guard. The parser is per thread,
// because a cmark parser holds the document being built and cannot serve two calls at once;
// finishing a document leaves it ready for the next.
cmark_parser* threadParser() {
    static const bool registered = [] {
        cmark_gfm_core_extensions_ensure_registered();
        return true;
    }();
    (void)registered;
    thread_local std::unique_ptr<cmark_parser, ParserDeleter> parser = [] {
        std::unique_ptr<cmark_parser, ParserDeleter> made(cmark_parser_new(CMARK_OPT_DEFAULT));
        for (const char* name : {"strikethrough", "autolink"})
            if (auto* extension = cmark_find_syntax_extension(name))
                cmark_parser_attach_syntax_extension(made.get(), extension);
        return made;
    }();
    return parser.get();
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Compares the text before the first colon without regard to case, so "HTTPS:" passes. A URL
// without a colon, such as a relative path, is refused, and collect then shows its text unlinked.
bool safeLink(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Appends one styled stretch, joining it to the last run when they look alike.
void append(InlineText& out, std::string_view text, std::uint8_t styles, const std::string& link) {
    if (text.empty()) return;
    // Runs are byte offsets into out.text: bold "ab" at the start followed by bold "c" gives one
    // run from 0 to 3. Unstyled text without a link gets no run, so a gap between runs means plain
    // text.
    const auto begin = out.text.size();
    out.text += text;
    if (styles == 0 && link.empty()) return;
    if (!out.runs.empty()) {
        auto& last = out.runs.back();
        if (last.end == begin && last.styles == styles && last.link == link) {
            last.end = out.text.size();
            return;
        }
    }
    out.runs.push_back(InlineRun{begin, out.text.size(), styles, link});
}

// The 1-based line of `text` the document's first child fails to keep in one paragraph, or 0
// when the document is that one paragraph.
std::size_t offendingLine(cmark_node* document) {
    cmark_node* first = cmark_node_first_child(document);
    if (first == nullptr) return 1; // all reference definitions
    const bool paragraph = cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH;
    if (!paragraph || cmark_node_get_start_line(first) != 1) {
        // A setext underline turns the lines above it into a heading.
        if (cmark_node_get_type(first) == CMARK_NODE_HEADING &&
            cmark_node_get_end_line(first) > cmark_node_get_start_line(first))
            return static_cast<std::size_t>(cmark_node_get_end_line(first));
        return 1;
    }
    // A second child begins where the paragraph broke off: "text" followed by a line "- a" gives
    // 2. The floor of 1 keeps a line number of 0 from reading as success.
    if (cmark_node* second = cmark_node_next(first))
        return static_cast<std::size_t>(std::max(1, cmark_node_get_start_line(second)));
    return 0;
}

// Escapes what opens a block on `line` (1-based); false when nothing there can be escaped.
bool escapeLine(std::string& text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t n = 1; n < line; ++n) {
        start = text.find('\n', start);
        if (start == std::string::npos) return false;
        ++start;
    }
    auto at = start;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    if (at >= text.size() || text[at] == '\n') return false;
    const auto c = static_cast<unsigned char>(text[at]);
    // In "1. x" the backslash goes before the dot, giving "1\. x", because Markdown has no escape
    // for digits.
    if (std::isdigit(c)) {
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
            ++at;
        if (at >= text.size() || (text[at] != '.' && text[at] != ')')) return false;
    } else if (!std::ispunct(c) || c == '\\') {
        // Markdown escapes ASCII punctuation alone, and a second backslash would escape the first
        // instead of the character after it.
        return false;
    }
    text.insert(at, 1, '\\');
    return true;
}

// Walks the paragraph's inline nodes as enter and exit events. Containers raise and lower the
// depth counters, while leaves, which cmark reports by an enter alone, append their text under the
// styles in force. Emphasis inside strong text is therefore both bold and italic, and leaving it
// restores plain bold.
void collect(cmark_node* paragraph, InlineText& out) {
    std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(paragraph));
    int boldDepth = 0, italicDepth = 0, strikeDepth = 0, imageDepth = 0;
    std::vector<std::string> links; // empty strings for links that are not opened
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (node == paragraph) continue;
        const int step = event == CMARK_EVENT_ENTER ? 1 : -1;
        const auto type = cmark_node_get_type(node);
        const auto styles = [&] {
            std::uint8_t bits = 0;
            if (boldDepth > 0) bits |= bold;
            if (italicDepth > 0) bits |= italic;
            if (strikeDepth > 0) bits |= strikethrough;
            return bits;
        };
        const auto link = [&]() -> const std::string& {
            static const std::string none;
            // Image descriptions come through as ordinary text, without the address of a link
            // around them.
            return links.empty() || imageDepth > 0 ? none : links.back();
        };
        const auto literal = [&] {
            const char* text = cmark_node_get_literal(node);
            return std::string_view(text ? text : "");
        };
        switch (type) {
        // Raw inline HTML is appended like text, so its tags show as written.
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
            append(out, literal(), styles(), link());
            break;
        case CMARK_NODE_CODE:
            append(out, literal(), static_cast<std::uint8_t>(styles() | code), link());
            break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            append(out, "\n", styles(), link());
            break;
        case CMARK_NODE_STRONG:
            boldDepth += step;
            break;
        case CMARK_NODE_EMPH:
            italicDepth += step;
            break;
        case CMARK_NODE_LINK:
            if (step > 0) {
                const char* url = cmark_node_get_url(node);
                // A refused link pushes an empty string so that its exit event still has an entry
                // to pop.
                links.push_back(url && safeLink(url) ? std::string(url) : std::string());
            } else {
                links.pop_back();
            }
            break;
        case CMARK_NODE_IMAGE:
            imageDepth += step;
            break;
        default:
            // The strikethrough type gets its value when the extension registers, so it is no
            // compile-time constant and cannot be a case label.
            if (std::strcmp(cmark_node_get_type_string(node), "strikethrough") == 0) strikeDepth += step;
            break;
        }
    }
}

// One paragraph's worth of text: no blank line inside, no blanks at either end.
bool parseParagraph(std::string_view paragraph, InlineText& out) {
    std::string source(paragraph);
    const auto lines = static_cast<std::size_t>(std::count(source.begin(), source.end(), '\n')) + 1;
    auto* parser = threadParser();
    // Each failed pass adds one backslash and parses again. For two lines the bound allows passes
    // 0 to 5, and running out counts as failure. The successful pass alone writes to out.
    for (std::size_t attempt = 0; attempt <= 2 * lines + 1; ++attempt) {
        cmark_parser_feed(parser, source.data(), source.size());
        std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser));
        if (!document) return false;
        const auto line = offendingLine(document.get());
        if (line == 0) {
            collect(cmark_node_first_child(document.get()), out);
            return true;
        }
        if (!escapeLine(source, line)) return false;
    }
    return false;
}

class CmarkInlineParser final : public InlineParser {
public:
    // Outer blanks and the gaps between paragraphs are copied through unchanged, since cmark would
    // drop them. If one paragraph fails, the whole fragment yields nullopt and the partial out is
    // discarded.
    std::optional<InlineText> parse(std::string_view fragment) override {
        InlineText out;
        std::size_t begin = 0;
        while (begin < fragment.size() && isBlank(fragment[begin]))
            ++begin;
        std::size_t end = fragment.size();
        while (end > begin && isBlank(fragment[end - 1]))
            --end;
        out.text += fragment.substr(0, begin);
        // A blank line would end cmark's paragraph; each stretch between blank lines is one.
        auto rest = fragment.substr(begin, end - begin);
        while (!rest.empty()) {
            std::size_t cut = std::string_view::npos;
            std::size_t resume = 0;
            for (auto newline = rest.find('\n'); newline != std::string_view::npos;
                 newline = rest.find('\n', newline + 1)) {
                auto next = newline + 1;
                while (next < rest.size() && (rest[next] == ' ' || rest[next] == '\t' || rest[next] == '\r'))
                    ++next;
                if (next < rest.size() && rest[next] == '\n') {
                    cut = newline;
                    // For "a\n\nb", cut is 1 and resume 3, so both newlines go into the text
                    // between the parsed parts. As rest starts with a non-blank, cut stays above 0
                    // and parseParagraph never gets an empty string.
                    while (cut > 0 && isBlank(rest[cut - 1]))
                        --cut;
                    resume = next;
                    while (resume < rest.size() && isBlank(rest[resume]))
                        ++resume;
                    break;
                }
            }
            if (!parseParagraph(rest.substr(0, cut), out)) return std::nullopt;
            if (cut == std::string_view::npos) break;
            out.text += rest.substr(cut, resume - cut);
            rest.remove_prefix(resume);
        }
        out.text += fragment.substr(end);
        return out;
    }
};

} // namespace

InlineParser& cmarkInlineParser() {
    // One object can serve several threads, as it has no data members and the cmark parser behind
    // it is per thread.
    static CmarkInlineParser parser;
    return parser;
}

} // namespace morvane::markdown
