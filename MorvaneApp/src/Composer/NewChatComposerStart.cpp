/*
 * Decides how a composed chat starts and turns its attachments into bytes. canStart trims the
 * draft, asks chooseRoute for a route and then routeStarts whether that route has enough to start
 * with, so the button follows the same conditions as the route. readAttachments stands apart from
 * that decision: it sorts its input into pending items and problem sentences, so one unreadable
 * file does not hold back the others.
 */
#include "Composer/NewChatComposerStart.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <variant>

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// The reason gets a full stop only when it lacks one: "Permission denied" becomes "Permission
// denied.", while a reason that already ends in one stays as it is.
std::string unreadable(const std::string& filename, std::string reason) {
    if (!reason.empty() && reason.back() != '.') reason += '.';
    return "Couldn't attach " + filename + ": " + reason;
}

std::string tooLarge(const std::string& filename) {
    return "Couldn't attach " + filename + ": it is larger than 100 MiB.";
}

// The file's bytes, or the sentence that says why they could not be had.
std::variant<std::string, std::string> readFile(const std::filesystem::path& path,
                                                const std::string& filename) {
    using Result = std::variant<std::string, std::string>;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // Both alternatives of the variant are std::string, so a result has to be built and told apart
    // by index: 0 is the bytes, 1 the problem sentence.
    if (error) return Result(std::in_place_index<1>, unreadable(filename, error.message()));
    if (size > attachmentSizeLimit) return Result(std::in_place_index<1>, tooLarge(filename));
    std::ifstream in(path, std::ios::binary);
    if (!in) return Result(std::in_place_index<1>, unreadable(filename, std::strerror(errno)));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    // A file that grew since its size was taken is still held to the limit.
    char buffer[64 * 1024];
    // The last read comes up short and fails, yet gcount still counts what it got, so the second
    // condition keeps the tail. A 100 KiB file arrives as 64 KiB, then 36 KiB, and an empty third
    // read ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > attachmentSizeLimit) return Result(std::in_place_index<1>, tooLarge(filename));
    }
    if (in.bad()) return Result(std::in_place_index<1>, unreadable(filename, std::strerror(errno)));
    return Result(std::in_place_index<0>, std::move(bytes));
}

} // namespace

ComposerRoute chooseRoute(const NewChatComposerState& state, const NewChatComposerChoices& choices,
                          const ComposerStoreActions& store) {
    using Kind = ComposerRoute::Kind;
    if (state.ephemeralMode) return {Kind::scratch, std::nullopt};
    if (!choices.selectedSummary) return {};
    // Tested before the store is asked, since a project with a host ID takes this route without
    // any local lookup.
    if (choices.selectedSummary->hostID) return {Kind::anotherMac, std::nullopt};
    std::optional<Project> project = store.project(choices.selectedSummary->id);
    if (!project) return {};
    // When the mesh is wanted but not possible for this project, the chat falls through to this
    // computer with the same project.
    if (state.runOnMesh && store.meshDispatchPossible(*project)) return {Kind::mesh, std::move(project)};
    return {Kind::thisMac, std::move(project)};
}

bool routeStarts(ComposerRoute::Kind kind, const std::string& text,
                 const std::vector<ComposerAttachment>& attachments) {
    switch (kind) {
    case ComposerRoute::Kind::none:
        return false;
    case ComposerRoute::Kind::scratch:
    case ComposerRoute::Kind::anotherMac:
    case ComposerRoute::Kind::mesh:
        return !text.empty();
    case ComposerRoute::Kind::thisMac:
        return !text.empty() || !attachments.empty();
    }
    return false;
}

bool canStart(const NewChatComposerState& state, const NewChatComposerChoices& choices,
              const ComposerStoreActions& store) {
    return !choices.cannotRunReason() && routeStarts(chooseRoute(state, choices, store).kind,
                                                     text::trimmed(state.draft), state.attachments);
}

ConvertedAttachments readAttachments(const std::vector<ComposerAttachment>& attachments) {
    ConvertedAttachments converted;
    for (const ComposerAttachment& attachment : attachments) {
        if (const auto* data = std::get_if<std::vector<std::uint8_t>>(&attachment.payload)) {
            converted.pending.push_back({attachment.filename, std::string(data->begin(), data->end())});
            continue;
        }
        auto read = readFile(std::get<std::filesystem::path>(attachment.payload), attachment.filename);
        if (read.index() == 0)
            converted.pending.push_back({attachment.filename, std::move(std::get<0>(read))});
        else
            converted.problems.push_back(std::move(std::get<1>(read)));
    }
    return converted;
}

} // namespace morvane
