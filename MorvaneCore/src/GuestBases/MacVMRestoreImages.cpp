/*
 * Finds the restore image file for a base build and downloads it when no local copy exists.
 * resolveRestoreImage picks the origin: an explicit path, then the path in settings, then the URL
 * in settings, then the newest image the source knows of. Both URL routes end in
 * downloadRestoreImageIfNeeded, which keeps files under "restore" in the storage root, named by
 * restoreCacheName. The source behind these functions does the transfer; the one implemented here
 * can download, but throws for whatever needs a Mac host.
 */
#include "MorvaneCore/GuestBases/MacVMRestoreImages.h"

#include <cctype>
#include <charconv>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

#include "MorvaneCore/GuestBases/LinuxArtifactCache.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The path of a URL ("scheme:" then an optional "//authority"), without query or fragment;
// none when the text has no scheme or holds white space.
std::optional<std::string> restoreImageURLPath(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    for (const char c : url)
        if (std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // The authority also ends at "?" or "#", so "//host?x=1" yields an empty path rather than
        // a host taken for one.
        const auto pathAt = rest.find_first_of("/?#");
        rest = pathAt == std::string_view::npos ? std::string_view{} : rest.substr(pathAt);
    }
    const auto end = rest.find_first_of("?#");
    return std::string(rest.substr(0, end));
}

// Percent escapes name the characters they stand for.
std::string restoreImagePercentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int value = 0;
        // Both digits must be there and both must be consumed; otherwise the "%" is copied as it
        // stands and the loop goes on with the next character. "a%20b" becomes "a b", while "50%"
        // stays "50%".
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            decoded += static_cast<char>(value);
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// The component is cut from the path as written, then decoded: an escaped "/" stays in it.
std::string restoreImageLastComponent(const std::string& path) {
    if (path.empty()) return {};
    // Trailing slashes don't count: "/a/b/" gives "b". A path made only of slashes gives "/",
    // which restoreCacheName treats as no name.
    const auto last = path.find_last_not_of('/');
    if (last == std::string::npos) return "/";
    const std::string trimmed = path.substr(0, last + 1);
    const auto slash = trimmed.rfind('/');
    return restoreImagePercentDecoded(slash == std::string::npos ? trimmed : trimmed.substr(slash + 1));
}

// Progress reported from any thread lands on the context's executor, if the work still exists.
std::function<void(double)>
restoreImageDownloadProgress(const std::shared_ptr<MacVMBaseWorkContext>& context) {
    // The weak pointer keeps a running download from prolonging the life of the work. The executor
    // is copied out beside it, because the callback may still fire, and must still be able to
    // post, after the context is gone.
    std::weak_ptr<MacVMBaseWorkContext> weak = context;
    const asio::any_io_executor executor = context->executor();
    return [weak, executor](double fraction) {
        asio::post(executor, [weak, fraction] {
            if (const auto alive = weak.lock())
                alive->setBaseProgress(MacVMBaseProgress{MacVMBaseProgress::Phase::downloadingRestoreImage,
                                                         fraction, std::nullopt});
        });
    };
}

} // namespace

// Reads the leading digits and stops at the first other character: "14.5" gives 14. Empty text, or
// text that doesn't start with a number, gives 0.
int MacVMRestoreImage::majorVersion() const {
    int major = 0;
    const auto result = std::from_chars(osVersion.data(), osVersion.data() + osVersion.size(), major);
    return result.ec == std::errc{} ? major : 0;
}

MacVMRestoreImageSource::~MacVMRestoreImageSource() = default;

MacVMHostRestoreImageSource::MacVMHostRestoreImageSource(std::shared_ptr<HTTPSClient> http,
                                                         asio::any_io_executor blocking)
    : http_(std::move(http)), blocking_(std::move(blocking)) {}

std::string MacVMHostRestoreImageSource::hostVersion() const {
    // Not a macOS host: no system version to compare an image with.
    return "0.0.0";
}

// The co_return after the throw makes this a coroutine, so the error reaches the caller when the
// result is awaited, not when the function is called. The other throwing coroutines of this class
// work the same way; createInstallPlatform is a plain function and throws at the call.
asio::awaitable<std::string> MacVMHostRestoreImageSource::latestSupportedImageURL() {
    throw MacVMError(MacVMError::Kind::installFailed,
                     std::string(needsMacHost) + "; set a restore image file or URL to download one here");
    co_return std::string{};
}

asio::awaitable<void> MacVMHostRestoreImageSource::downloadFile(std::string url, fs::path destination,
                                                                std::function<void(double)> onFraction) {
    if (!http_) throw MacVMError(MacVMError::Kind::installFailed, "no network client for downloads");
    // Borrows the cache class for its transfer alone, rooted at the destination's directory. The
    // object is a local of this coroutine and so lives until the awaited download ends.
    LinuxArtifactCache transfer(destination.parent_path(), OCIArtifact::Context{http_, {}, blocking_},
                                nullptr);
    co_await transfer.downloadFile(std::move(url), std::move(destination), std::move(onFraction));
}

asio::awaitable<MacVMRestoreImage> MacVMHostRestoreImageSource::loadRestoreImage(fs::path) {
    throw MacVMError(MacVMError::Kind::installFailed, std::string(needsMacHost));
    co_return MacVMRestoreImage{};
}

void MacVMHostRestoreImageSource::createInstallPlatform(const MacVMBundle&, const MacVMRestoreImage&) {
    throw MacVMError(MacVMError::Kind::installFailed, std::string(needsMacHost));
}

asio::awaitable<void> MacVMHostRestoreImageSource::installMacOS(const MacVMMachine&, fs::path,
                                                                std::function<void(double)>) {
    throw MacVMError(MacVMError::Kind::installFailed, std::string(needsMacHost));
    co_return;
}

std::string restoreCacheName(std::string_view url) {
    std::string name = restoreImageLastComponent(restoreImageURLPath(url).value_or(std::string{}));
    if (name.empty() || name == "/") name = "restore";
    // Runs after decoding, since an escaped "/" or ":" only shows up then; a "/" left in the name
    // would point into another directory.
    for (char& c : name)
        if (c == '/' || c == ':' || c == '?') c = '_';
    if (!name.ends_with(".ipsw")) name += ".ipsw";
    return name;
}

asio::awaitable<fs::path> resolveRestoreImage(std::shared_ptr<MacVMBaseWorkContext> context,
                                              std::shared_ptr<MacVMRestoreImageSource> source,
                                              std::optional<std::string> localPath) {
    std::optional<std::string> path =
        localPath ? localPath : MacVMSettings::restoreImagePath(context->settings());
    if (path) {
        std::error_code ignored;
        // A path that was given but names no regular file is an error. It doesn't fall through to
        // a download, so a mistyped path can't start one unnoticed.
        if (fs::is_regular_file(*path, ignored)) co_return fs::path(*path);
        throw MacVMError(MacVMError::Kind::installFailed, "restore image not found at " + *path);
    }
    // A setting that doesn't read as a URL is passed over, and the latest image is used instead.
    if (const auto url = MacVMSettings::restoreImageURL(context->settings());
        url && restoreImageURLPath(*url))
        co_return co_await downloadRestoreImageIfNeeded(context, source, *url);
    // Reported before the lookup, so that observers see the phase while the source is still being
    // asked.
    context->setBaseProgress(
        MacVMBaseProgress{MacVMBaseProgress::Phase::downloadingRestoreImage, 0.0, std::nullopt});
    std::string latest = co_await source->latestSupportedImageURL();
    co_return co_await downloadRestoreImageIfNeeded(context, source, std::move(latest));
}

asio::awaitable<fs::path> downloadRestoreImageIfNeeded(std::shared_ptr<MacVMBaseWorkContext> context,
                                                       std::shared_ptr<MacVMRestoreImageSource> source,
                                                       std::string url) {
    const fs::path cache = context->storageRoot() / "restore";
    fs::create_directories(cache);
    // The name is taken here because the URL is moved into the download below.
    const fs::path destination = cache / restoreCacheName(url);
    std::error_code ignored;
    // An existing file is returned with no progress report. If the check itself fails, the file
    // counts as absent and is downloaded.
    if (fs::exists(destination, ignored)) co_return destination;
    context->setBaseProgress(
        MacVMBaseProgress{MacVMBaseProgress::Phase::downloadingRestoreImage, 0.0, std::nullopt});
    co_await source->downloadFile(std::move(url), destination, restoreImageDownloadProgress(context));
    co_return destination;
}

} // namespace morvane
