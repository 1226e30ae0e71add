/*
 * Turns the state of the add-project form into what it shows and what it submits. The edit
 * functions change a Fields value in place; preview, canSubmit and submission then derive their
 * answers from it and keep no state of their own. All three ask controlInEffect, so the
 * destination shown, the submit check and the submitted call agree as long as callers pass the
 * same container service flag to each.
 */
#include "MorvaneAppRules/AddProjectForm.h"

#include <filesystem>

#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Store/Slug.h"

namespace morvane::AddProjectForm {

std::string_view segmentTitle(Mode mode) {
    switch (mode) {
    case Mode::create:
        return "New";
    case Mode::existing:
        return "Existing";
    case Mode::clone:
        return "Clone";
    }
    // Reached only by a value outside the enumerators, which then reads as create.
    return "New";
}

std::string_view confirmTitle(Mode mode) {
    switch (mode) {
    case Mode::create:
        return "Create";
    case Mode::existing:
        return "Add";
    case Mode::clone:
        return "Clone";
    }
    return "Create";
}

Fields initialFields(const SettingsStore& defaults) {
    Fields fields;
    fields.morvaneControl = ContainerServiceSettings::controlByDefault(defaults);
    return fields;
}

bool controlEligible(Mode mode) {
    return mode != Mode::existing;
}

// The stored choice can stay true while it has no effect, in existing mode or with the service
// off, so decisions rest on this result and not on the field alone.
bool controlInEffect(const Fields& fields, bool containerServiceEnabled) {
    return controlEligible(fields.mode) && fields.morvaneControl && containerServiceEnabled;
}

namespace {

std::string joined(std::string_view folder, const std::string& component) {
    std::string path(folder);
    // A slash is added only when missing: "/srv" and "/srv/" with "app" both give "/srv/app", and
    // an empty folder gives "/app".
    if (path.empty() || !path.ends_with('/')) path += '/';
    return path + component;
}

std::string nameSlug(const Fields& fields) {
    return Slug::sanitize(fields.name, "project");
}

// Spaces and tabs only: a line break typed into a name still counts as text.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

} // namespace

std::string controlDestination(const Fields& fields, std::string_view controlBase) {
    const std::string folder =
        fields.mode == Mode::clone ? ProjectCloner::repoFolderName(fields.gitURL) : nameSlug(fields);
    return joined(controlBase, folder);
}

std::string newPlainDestination(const Fields& fields) {
    std::string path = fields.path;
    if (!path.ends_with('/')) path += '/';
    return path + nameSlug(fields);
}

Preview preview(const Fields& fields, bool containerServiceEnabled, std::string_view controlBase) {
    Preview shown;
    const bool control = controlInEffect(fields, containerServiceEnabled);
    switch (fields.mode) {
    case Mode::create:
        if (control) {
            shown.line = "Destination: " + controlDestination(fields, controlBase);
            shown.showsFolderRow = false;
            shown.showsInitializedNote = true;
        } else {
            // With an empty path newPlainDestination would give "/" plus the slug, so no line
            // appears until both fields have text.
            if (!fields.name.empty() && !fields.path.empty())
                shown.line = "Creates: " + newPlainDestination(fields);
            shown.showsCreateGitRepo = true;
        }
        break;
    case Mode::existing:
        break;
    case Mode::clone:
        if (control) {
            shown.line = "Destination: " + controlDestination(fields, controlBase);
            shown.showsFolderRow = false;
        }
        break;
    }
    return shown;
}

bool canSubmit(const Fields& fields, bool containerServiceEnabled, bool cloning) {
    if (cloning) return false;
    if (fields.mode == Mode::existing)
        return !fields.name.empty() && !fields.path.empty() && !fields.defaultBranch.empty();
    // Create is judged by its name and clone by its URL; a value of only spaces or tabs does not
    // count.
    if (blank(fields.mode == Mode::create ? fields.name : fields.gitURL)) return false;
    return controlInEffect(fields, containerServiceEnabled) || !fields.path.empty();
}

Submission submission(const Fields& fields, bool containerServiceEnabled) {
    const bool control = controlInEffect(fields, containerServiceEnabled);
    // No folder is sent when control is in effect, matching the folder row that preview hides in
    // that case.
    const std::optional<std::string> folder = control ? std::nullopt : std::optional(fields.path);
    switch (fields.mode) {
    case Mode::create:
        return CreateCall{fields.name, folder, control, fields.createGitRepo};
    case Mode::existing:
        return AddCall{fields.name, fields.path, fields.defaultBranch};
    case Mode::clone:
        return CloneCall{fields.name, fields.gitURL, control, folder};
    }
    return CreateCall{};
}

namespace {

std::string folderName(const std::string& path) {
    std::filesystem::path picked(path);
    // A trailing slash leaves no filename, so "/work/app/" is first reduced to "/work/app" and
    // yields "app".
    if (!picked.has_filename()) picked = picked.parent_path();
    return picked.filename().string();
}

} // namespace

// nameFromFolder marks a name that was filled in here and may still be replaced. Typing "/w/ap"
// and then "/w/app" moves the name from "ap" to "app", while a name typed by hand stays.
void editPath(Fields& fields, const std::string& typed) {
    fields.path = typed;
    if (fields.mode != Mode::existing || !(fields.name.empty() || fields.nameFromFolder)) return;
    fields.name = folderName(typed);
    fields.nameFromFolder = !fields.name.empty();
}

// Settles a name taken from the folder: later path edits leave it alone unless it has been
// emptied.
void finishPathEdit(Fields& fields) {
    fields.nameFromFolder = false;
}

void chooseFolder(Fields& fields, const std::string& folder) {
    if (folder.empty()) return;
    fields.path = folder;
    fields.nameFromFolder = false;
    if (fields.mode == Mode::existing && fields.name.empty()) fields.name = folderName(folder);
}

void editName(Fields& fields, const std::string& typed) {
    fields.name = typed;
    fields.nameFromFolder = false;
}

} // namespace morvane::AddProjectForm
