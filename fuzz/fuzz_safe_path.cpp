// Identifiers as path components: escaping is one-to-one (it has an inverse, and two different
// identifiers never share a component), its result is exactly one component that names a child
// of its folder, and the containment check accepts a path exactly when it lies strictly inside
// its root (a path with a component too long for a file name may be refused either way).
//
// Input: one byte n, then two texts: the first n % (rest + 1) bytes of the rest and what follows.

#include <filesystem>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "MorvaneCore/Platform/SafePathComponent.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The inverse of safePathComponent: "%" alone is the empty text, %XX is the byte XX.
std::optional<std::string> unescape(std::string_view component) {
    if (component == "%") return std::string();
    std::string out;
    for (std::size_t i = 0; i < component.size(); ++i) {
        if (component[i] != '%') {
            out += component[i];
            continue;
        }
        if (i + 2 >= component.size()) return std::nullopt;
        const int high = hexDigit(component[i + 1]), low = hexDigit(component[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<std::string> escaped(std::string_view identifier) {
    try {
        return safePathComponent(identifier);
    } catch (const UnsafePathError&) {
        return std::nullopt;
    }
}

void checkComponent(std::string_view identifier, const std::string& component) {
    FUZZ_CHECK(!component.empty(), "a component is never empty");
    FUZZ_CHECK(component.find('/') == std::string::npos, "a component holds no /");
    FUZZ_CHECK(component.find('\0') == std::string::npos, "a component holds no NUL");
    FUZZ_CHECK(component.front() != '.', "a component never starts with a dot");
    FUZZ_CHECK(component.size() <= 255, "a component fits a file name");
    FUZZ_CHECK(unescape(component) == std::string(identifier), "escaping has an inverse");
    FUZZ_CHECK(fs::path(component).filename() == fs::path(component), "a component is one path element");
}

const fs::path& root() {
    static const fs::path folder = [] {
        const fs::path r = fuzz::scratchFolder() / "root";
        fs::create_directories(r / "sub");
        return r;
    }();
    return folder;
}

// Strictly inside, decided on the text alone: the scratch root has no links in it.
bool lexicallyInside(const fs::path& candidate) {
    const fs::path normal = candidate.lexically_normal();
    const fs::path relative = normal.lexically_relative(root());
    if (relative.empty() || relative == ".") return false;
    return *relative.begin() != "..";
}

// A path no file can have: the check may refuse it whatever it names, since nothing can be
// written there.
bool hasOverlongComponent(const fs::path& p) {
    for (const fs::path& part : p)
        if (part.native().size() > 255) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = fuzz::text(data + 1, size - 1);
    const std::size_t split = data[0] % (rest.size() + 1);
    const std::string_view x = rest.substr(0, split), y = rest.substr(split);

    const std::optional<std::string> ex = escaped(x), ey = escaped(y);
    if (ex) checkComponent(x, *ex);
    if (ey) checkComponent(y, *ey);
    if (ex && ey) FUZZ_CHECK((*ex == *ey) == (x == y), "different identifiers give different components");

    if (ex) {
        const fs::path under = pathUnder(root(), x);
        FUZZ_CHECK(under.parent_path() == root(), "pathUnder names a child of its root");
        FUZZ_CHECK(isStrictlyInside(root(), under), "pathUnder stays inside its root");
    }

    // The second text as a path below the root, as an agent might name one.
    if (y.find('\0') == std::string_view::npos) {
        const fs::path candidate = root() / fs::path(std::string(y));
        bool accepted = true;
        try {
            requireInside(root(), candidate);
        } catch (const UnsafePathError&) {
            accepted = false;
        }
        const bool inside = lexicallyInside(candidate);
        FUZZ_CHECK(!accepted || inside, "requireInside rejects every path that leaves its root");
        FUZZ_CHECK(accepted || !inside || hasOverlongComponent(candidate),
                   "requireInside accepts the paths inside");
    }
    return 0;
}
