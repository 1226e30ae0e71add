/*
 * Works out what a project's stored settings mean in practice: which sandbox applies, where the
 * trunk and the worktrees lie, and how refs and summaries hash. Whether a project is controlled is
 * passed in by the caller, and one chain of decisions hangs on it: effectiveSandbox feeds
 * usesSharedControlContainer, that feeds skerrowActive, and a ProjectSummary records the outcome.
 * Paths are put together as text, without a look at the disk. A blank image, hook or trunk branch
 * counts as missing.
 */
#include "MorvaneCore/Store/Project.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <system_error>

#include "MorvaneCore/Store/Slug.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// The result is a view into the argument, so it must not outlive that text. Line breaks are not
// trimmed: "\n" alone counts as content.
std::string_view trimmedSpacesAndTabs(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Path-component joining: a trailing slash on the left part does not double.
std::string joinedPath(std::string_view base, std::string_view component) {
    std::string out(base);
    // Stops at one character so that the root "/" survives: "/" and "x" give "/x", while "/a//"
    // and "x" give "/a/x".
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    if (out.empty()) return std::string(component);
    if (out.back() != '/') out.push_back('/');
    out.append(component);
    return out;
}

std::string folderSlug(std::string_view rootPath) {
    return Slug::sanitize(text::lastPathComponent(rootPath), "repo");
}

void combineHash(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

// Text equality is canonical equivalence, so the hash is taken over one canonical spelling.
std::size_t textHash(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s)
        ascii = ascii && c < 0x80;
    // NFC leaves ASCII unchanged, so ICU can be skipped. The standard makes string and string_view
    // hash alike, so a Kelvin sign, which normalizes to "K", still meets the plain "K" hashed
    // here.
    if (ascii) return std::hash<std::string_view>{}(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::hash<std::string_view>{}(s);
    icu::UnicodeString normalized = nfc->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))), status);
    std::string out;
    normalized.toUTF8String(out);
    return std::hash<std::string>{}(out);
}

// The added 1 keeps a present text whose hash is 0 apart from an absent one.
std::size_t optionalTextHash(const std::optional<std::string>& s) {
    return s ? textHash(*s) + 1 : 0;
}

} // namespace

std::size_t GitRef::hash() const {
    return textHash(value);
}

std::string ProjectSandbox::resolvedImage() const {
    if (image && !trimmedSpacesAndTabs(*image).empty()) return *image;
    return std::string(defaultImage);
}

std::optional<std::string> ProjectSkerrow::resolvedPrelandHook() const {
    if (!prelandHook) return std::nullopt;
    const std::string_view hook = trimmedSpacesAndTabs(*prelandHook);
    if (hook.empty()) return std::nullopt;
    return std::string(hook);
}

void ProjectSkerrow::didDecode() {
    if (trimmedSpacesAndTabs(trunkBranch).empty()) trunkBranch = std::string(defaultTrunkBranch);
}

// A controlled project always runs sandboxed and by default may run host commands; any other
// project runs sandboxed only when its stored settings say so.
std::optional<ProjectSandbox> Project::effectiveSandbox(bool controlled) const {
    if (controlled) {
        ProjectSandbox effective;
        if (sandbox)
            effective = *sandbox;
        else
            effective.allowHostExec = true;
        // Set after the copy, so a stored enabled = false cannot switch the sandbox off for a
        // controlled project; its other stored choices, allowHostExec among them, are kept.
        effective.enabled = true;
        return effective;
    }
    if (sandbox && sandbox->enabled) return sandbox;
    return std::nullopt;
}

bool Project::usesSharedControlContainer(bool controlled) const {
    if (!controlled) return false;
    // With true, effectiveSandbox returns a value on both branches, so it is dereferenced without
    // a check.
    const auto effective = effectiveSandbox(true);
    return !effective->perSessionContainers;
}

// The trunk lives in the shared control container; outside it there is no trunk, whatever the
// stored settings say.
bool Project::skerrowActive(bool controlled) const {
    return controlled && skerrow && skerrow->enabled && usesSharedControlContainer(true);
}

std::string Project::resolvedTrunkPath() const {
    return joinedPath(joinedPath(rootPath, ".morvane"), "trunk");
}

std::string Project::resolvedWorktreeBase() const {
    // A configured base may serve several projects, so a folder named after the repository goes in
    // between; the default already lies inside the project.
    if (worktreeBase) return joinedPath(*worktreeBase, folderSlug(rootPath));
    return joinedPath(joinedPath(rootPath, ".morvane"), "worktrees");
}

std::string Project::repoSlug() const {
    return folderSlug(rootPath);
}

ProjectSummary::ProjectSummary(ProjectID id, std::string name, bool isMorvaneControlled, bool skerrowActive,
                               bool sandboxed, std::optional<std::string> hostID,
                               std::optional<std::string> hostLabel)
    : id(std::move(id)), name(std::move(name)), isMorvaneControlled(isMorvaneControlled),
      skerrowActive(skerrowActive), sandboxed(sandboxed), hostID(std::move(hostID)),
      hostLabel(std::move(hostLabel)) {}

ProjectSummary::ProjectSummary(const Project& project, bool controlled)
    : id(project.id), name(project.name), isMorvaneControlled(controlled),
      skerrowActive(project.skerrowActive(controlled)),
      sandboxed(project.sandbox && project.sandbox->enabled) {}

// The host part keeps rows apart when two hosts list the same project ID; without a host the ID
// follows "local-".
std::string ProjectSummary::rowID() const {
    return hostID.value_or("local") + "-" + id.rawValue();
}

std::size_t ProjectSummary::hash() const {
    std::size_t seed = std::hash<ProjectID>{}(id);
    combineHash(seed, textHash(name));
    combineHash(seed, isMorvaneControlled);
    combineHash(seed, skerrowActive);
    combineHash(seed, sandboxed);
    combineHash(seed, optionalTextHash(hostID));
    combineHash(seed, optionalTextHash(hostLabel));
    return seed;
}

} // namespace morvane
