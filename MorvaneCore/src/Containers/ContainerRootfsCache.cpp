// The root filesystem cache: one unpacked tree per image, the record of which tree each
// reference uses, update checks against the registry, discarding and pruning.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "LinuxContainerEngineInternal.h"
#include "MorvaneCore/Containers/ContainerError.h"
#include "MorvaneCore/Containers/ContainerImageStore.h"
#include "MorvaneCore/Containers/ContainerRuntime.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace engine_files {

std::optional<std::string> readTrimmed(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = buffer.str();
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

void writeAtomically(const fs::path& file, std::string_view text) {
    const fs::path temp = file.parent_path() / ("." + file.filename().string() + "." + makeUUIDString());
    const auto fail = [&](int error) {
        ::unlink(temp.c_str());
        throw fs::filesystem_error("cannot write", file, std::error_code(error, std::generic_category()));
    };
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw fs::filesystem_error("cannot write", file, std::error_code(errno, std::generic_category()));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            fail(error);
        }
        written += std::size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) fail(errno);
    if (::rename(temp.c_str(), file.c_str()) != 0) fail(errno);
}

namespace {
bool isTreeName(std::string_view name) {
    // "<algorithm>_<hex>", which is all `treeNameOfDigest` makes.
    const auto separator = name.find('_');
    if (separator == std::string_view::npos || separator == 0 || separator + 1 >= name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i == separator) continue;
        const bool ok = i < separator ? ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                                      : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok) return false;
    }
    return true;
}
} // namespace

std::string treeNameOfDigest(std::string_view digest) {
    std::string name(digest);
    const auto colon = name.find(':');
    if (colon != std::string::npos) name[colon] = '_';
    if (colon == std::string::npos || !isTreeName(name))
        throw std::runtime_error("the image's digest \"" + std::string(digest) + "\" is not a digest");
    return name;
}

std::optional<ImageRecord> readImageRecord(const fs::path& file, const fs::path& rootfsDir) {
    const auto text = readTrimmed(file);
    if (!text) return std::nullopt;
    try {
        const JSONValue value = JSONValue::parse(*text, 4);
        const JSONValue* tree = value["tree"];
        const JSONValue* env = value["env"];
        if (!tree || !tree->stringValue() || !isTreeName(*tree->stringValue())) return std::nullopt;
        ImageRecord record{*tree->stringValue(), {}};
        if (env && env->arrayValue())
            for (const auto& entry : *env->arrayValue())
                if (entry.stringValue()) record.env.push_back(*entry.stringValue());
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(rootfsDir / record.tree, error))) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void writeImageRecord(const fs::path& file, const ImageRecord& record) {
    JSONArray env;
    for (const auto& entry : record.env)
        env.push_back(JSONValue(entry));
    const JSONValue value =
        JSONValue::object({{"tree", JSONValue(record.tree)}, {"env", JSONValue(std::move(env))}});
    writeAtomically(file, value.canonicalString());
}

} // namespace engine_files

using engine_files::ImageRecord;

namespace {

constexpr std::string_view recordSuffix = ".image";
constexpr std::string_view digestSuffix = ".digest";

// The cache stem of a reference that can name a file of ours: an empty one, or one that could
// pass for our own hidden files, is no reference.
std::string checkedStem(std::string_view reference) {
    const std::string stem = LinuxContainerEngine::sanitizeRef(reference);
    bool printable = !stem.empty() && stem.front() != '.';
    for (unsigned char c : stem)
        printable = printable && c > 0x20 && c != 0x7f;
    if (!printable || stem.size() > 200)
        throw ContainerError::imagePullFailed(std::string(reference) + ": not a valid image reference");
    return stem;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

namespace {

asio::awaitable<void> removeDiscarded(std::shared_ptr<ContainerRuntime> runtime, std::string path) {
    // The runtime logs why it could not.
    co_await runtime->removeTree(std::move(path));
}

} // namespace

void Bodies::discardFolder(const LinuxContainerEngine& s, const fs::path& path) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) return;
    // Out of the way at once, so nothing of ours takes it for a tree or an instance any more;
    // the deleting (a whole image, or an agent's node_modules) happens off the strand.
    fs::path gone = path.filename().string().starts_with(".gone-")
                        ? path
                        : path.parent_path() / (".gone-" + makeUUIDString());
    if (gone != path) fs::rename(path, gone, error);
    if (error) gone = path;
    // The runtime deletes it: the files its containers wrote belong to ids only it may act for.
    asio::co_spawn(*s.blocking_, removeDiscarded(s.runtime_, gone.string()), asio::detached);
}

std::string LinuxContainerEngine::sanitizeRef(std::string_view reference) {
    std::string stem(reference);
    for (char& c : stem)
        if (c == '/' || c == ':') c = '_';
    return stem;
}

std::string LinuxContainerEngine::repositoryPart(std::string_view reference) {
    const auto colon = reference.rfind(':');
    const auto slash = reference.rfind('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash))
        return std::string(reference.substr(0, colon));
    return std::string(reference);
}

fs::path Bodies::rootfsDir(const LinuxContainerEngine& s) {
    return s.storageRoot_ / "rootfs";
}

fs::path Bodies::instancesDir(const LinuxContainerEngine& s) {
    return s.storageRoot_ / "instances";
}

std::optional<std::string> Bodies::recordedRootfsDigest(const LinuxContainerEngine& s,
                                                        std::string_view reference) {
    auto digest =
        engine_files::readTrimmed(rootfsDir(s) / (sanitizeRef(reference) + std::string(digestSuffix)));
    if (!digest || digest->empty()) return std::nullopt;
    return digest;
}

asio::awaitable<ImageRecord> Bodies::ensureCachedRootfs(Engine self, std::string reference) {
    auto& s = st(self);
    const std::string stem = checkedStem(reference);
    const fs::path dir = rootfsDir(s);
    const fs::path recordFile = dir / (stem + std::string(recordSuffix));

    if (auto cached = engine_files::readImageRecord(recordFile, dir)) {
        bool keep = true;
        const auto recorded = recordedRootfsDigest(s, reference);
        if (ContainerServiceSettings::autoCheckImageUpdates(s.settings_) && recorded) {
            std::optional<std::string> remote;
            try {
                remote = co_await remoteImageDigest(self, reference);
            } catch (const std::exception& error) {
                logNotice(LogCategory::containers, "Keeping the cached tree of " + reference +
                                                       "; its registry did not answer: " + error.what());
            }
            if (remote && *remote != *recorded) {
                logInfo(LogCategory::containers, reference + " moved from " + *recorded + " to " + *remote);
                keep = false;
            }
        }
        if (keep) co_return *cached;
        co_await discardCachedRootfs(self, reference);
    }

    fs::create_directories(dir);
    beginDownload(s, ContainerDownloadProgress::Phase::image);
    const fs::path temp = dir / (".pull-" + makeUUIDString());

    std::exception_ptr failure;
    ImageRecord record;
    try {
        PulledImage image;
        try {
            const auto auth = registryAuth(s, reference);
            std::weak_ptr<LinuxContainerEngine> weak = self;
            const asio::any_io_executor strand = s.strand_;
            ImagePullProgress progress = [weak, strand](std::int64_t addReceived, std::int64_t addTotal) {
                asio::post(strand, [weak, addReceived, addTotal] {
                    if (auto engine = weak.lock())
                        advanceDownload(*engine, addReceived, addTotal,
                                        ContainerDownloadProgress::Phase::image);
                });
            };
            image = co_await s.images_->pull(reference, auth, std::move(progress));
        } catch (const ContainerError&) {
            throw;
        } catch (const std::exception& error) {
            throw ContainerError::imagePullFailed(reference + ": " + error.what());
        }
        record.tree = engine_files::treeNameOfDigest(image.manifestDigest.empty() ? image.digest
                                                                                  : image.manifestDigest);
        record.env = image.env;
        setDownloadPhase(s, ContainerDownloadProgress::Phase::unpack);
        const fs::path tree = dir / record.tree;
        std::error_code error;
        // A tree is complete once it has its name; another reference (or an earlier tag)
        // may have unpacked the same manifest already.
        if (!fs::is_directory(fs::symlink_status(tree, error))) {
            auto layers = co_await s.images_->layers(image);
            co_await s.runtime_->unpackLayers(std::move(layers), temp.string(),
                                              s.runtime_->imageIdentityMap());
            fs::rename(temp, tree, error);
            if (error) {
                if (!fs::is_directory(fs::symlink_status(tree)))
                    throw fs::filesystem_error("cannot move", temp, tree, error);
                discardFolder(s, temp);
            }
        }
        engine_files::writeImageRecord(recordFile, record);
        try {
            engine_files::writeAtomically(dir / (stem + std::string(digestSuffix)), image.digest);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::containers, "Could not record the digest of " + reference);
        }
    } catch (const ContainerError&) {
        failure = std::current_exception();
    } catch (const std::exception& error) {
        failure = std::make_exception_ptr(ContainerError::rootfsBuildFailed(reference + ": " + error.what()));
    }
    discardFolder(s, temp);
    endDownload(s);
    if (failure) std::rethrow_exception(failure);
    logInfo(LogCategory::containers, reference + " is unpacked as " + record.tree);
    co_return record;
}

asio::awaitable<void> Bodies::discardCachedRootfs(Engine self, std::string reference) {
    auto& s = st(self);
    const std::string stem = sanitizeRef(reference);
    std::error_code error;
    fs::remove(rootfsDir(s) / (stem + std::string(recordSuffix)), error);
    fs::remove(rootfsDir(s) / (stem + std::string(digestSuffix)), error);
    try {
        co_await s.images_->deleteReference(reference);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::containers, "Could not forget the stored image " + reference);
    }
    removeUnusedTrees(st(self));
}

asio::awaitable<void> Bodies::pruneObsoleteRootfs(Engine self) {
    auto& s = st(self);
    const std::string defaultImage(ProjectSandbox::defaultImage);
    const std::string prefix = sanitizeRef(repositoryPart(defaultImage)) + "_";
    const std::string current = sanitizeRef(defaultImage) + std::string(recordSuffix);
    std::error_code error;
    std::vector<fs::path> obsolete;
    for (fs::directory_iterator it(rootfsDir(s), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (endsWith(name, recordSuffix) && name.starts_with(prefix) && name != current)
            obsolete.push_back(it->path());
    }
    for (const auto& record : obsolete) {
        logInfo(LogCategory::containers,
                "Pruning the cache of an older default image: " + record.filename().string());
        fs::remove(record, error);
        fs::path digest = record;
        digest.replace_extension(digestSuffix);
        fs::remove(digest, error);
    }
    removeUnusedTrees(s);
    co_return;
}

void Bodies::removeUnusedTrees(const LinuxContainerEngine& s) {
    const fs::path dir = rootfsDir(s);
    std::set<std::string> used;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (endsWith(it->path().filename().string(), recordSuffix))
            if (auto record = engine_files::readImageRecord(it->path(), dir)) used.insert(record->tree);
    // An instance whose record cannot be read keeps every tree: its layer may sit on any.
    bool unreadableInstance = false;
    std::error_code instancesError;
    for (fs::directory_iterator it(instancesDir(s), instancesError), end; !instancesError && it != end;
         it.increment(instancesError)) {
        if (!it->is_directory(instancesError) || it->path().filename().string().starts_with(".")) continue;
        if (auto record = engine_files::readImageRecord(it->path() / "image", dir))
            used.insert(record->tree);
        else if (fs::exists(it->path() / "image", instancesError))
            unreadableInstance = true;
    }
    if (unreadableInstance || (instancesError && instancesError != std::errc::no_such_file_or_directory))
        return;
    std::vector<fs::path> unused;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") || !it->is_directory(error) || used.contains(name)) continue;
        unused.push_back(it->path());
    }
    for (const auto& tree : unused) {
        logInfo(LogCategory::containers, "Removing the unused image tree " + tree.filename().string());
        discardFolder(s, tree);
    }
}

void Bodies::removeUnfinishedFiles(const LinuxContainerEngine& s) {
    for (const fs::path& dir : {rootfsDir(s), instancesDir(s)}) {
        std::error_code error;
        std::vector<fs::path> unfinished;
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(".pull-") || name.starts_with(".new-") || name.starts_with(".gone-"))
                unfinished.push_back(it->path());
        }
        for (const auto& path : unfinished)
            discardFolder(s, path);
    }
}

asio::awaitable<std::string> Bodies::remoteImageDigest(Engine self, std::string reference) {
    auto& s = st(self);
    const auto slash = reference.rfind('/');
    const auto lastPart = slash == std::string::npos ? std::string_view(reference)
                                                     : std::string_view(reference).substr(slash + 1);
    const bool hasDigest = reference.find('@') != std::string::npos;
    const bool hasTag = lastPart.find(':') != std::string_view::npos;
    if (!hasDigest && !hasTag) throw ContainerError::imagePullFailed(reference + ": missing tag/digest");
    const auto auth = registryAuth(s, reference);
    co_return co_await s.images_->remoteDigest(reference, auth);
}

asio::awaitable<ImageUpdateStatus> Bodies::checkDefaultImageUpdate(Engine self) {
    auto& s = st(self);
    const std::string reference(ProjectSandbox::defaultImage);
    const fs::path record = rootfsDir(s) / (sanitizeRef(reference) + std::string(recordSuffix));
    if (!engine_files::readImageRecord(record, rootfsDir(s))) co_return ImageUpdateStatus::notInstalled();
    const auto recorded = recordedRootfsDigest(s, reference);
    if (!recorded) co_return ImageUpdateStatus::unknown("no local digest recorded");
    std::string remote;
    try {
        remote = co_await remoteImageDigest(self, reference);
    } catch (const std::exception& error) {
        co_return ImageUpdateStatus::unknown(error.what());
    }
    co_return remote == *recorded ? ImageUpdateStatus::upToDate() : ImageUpdateStatus::updateAvailable();
}

} // namespace morvane
