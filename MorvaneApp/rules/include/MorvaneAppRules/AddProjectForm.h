#pragma once

// The add-project sheet's form without its widgets: the three ways of adding a project, the
// values typed, what the form shows for them, when it may be confirmed and which one store
// operation a confirmation calls with what. Values are kept as typed; the store trims what it
// needs.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morvane {

class SettingsStore;

namespace AddProjectForm {

// In segment order.
enum class Mode { create, existing, clone };
std::string_view segmentTitle(Mode mode); // "New", "Existing", "Clone"
std::string_view confirmTitle(Mode mode); // "Create", "Add", "Clone"

struct Fields {
    Mode mode = Mode::create;
    std::string name;
    std::string path; // parent folder, repository folder or folder to clone into
    std::string gitURL;
    std::string defaultBranch = "main";
    bool createGitRepo = true;
    bool morvaneControl = false;
    // The name was empty when the user began typing the repository path, and the path typed so
    // far fills it in: it follows that path until the typing of it ends.
    bool nameFromFolder = false;
    bool operator==(const Fields&) const = default;
};

// A new form: Control starts on when new projects are Control projects by default.
Fields initialFields(const SettingsStore& defaults);

// Whether the mode offers Control at all ("Existing" never does).
bool controlEligible(Mode mode);
// Control counts only while the mode offers it, the user asked for it and the container
// service is on.
bool controlInEffect(const Fields& fields, bool containerServiceEnabled);

// The folder a Control project gets: the Control folder and the URL's folder name (clone) or
// the name's slug (new).
std::string controlDestination(const Fields& fields, std::string_view controlBase);
// The parent folder as typed and the name's slug.
std::string newPlainDestination(const Fields& fields);

// What the selected mode shows under its fields.
struct Preview {
    // "Destination: …" while Control is in effect; "Creates: …" in "New" once name and
    // parent folder are typed; empty otherwise.
    std::string line;
    bool showsFolderRow = true;
    bool showsCreateGitRepo = false;
    bool showsInitializedNote = false; // "Initialized as a git repo automatically."
    bool operator==(const Preview&) const = default;
};
Preview preview(const Fields& fields, bool containerServiceEnabled, std::string_view controlBase);

bool canSubmit(const Fields& fields, bool containerServiceEnabled, bool cloning);

// The store operation a confirmation calls, its arguments as typed.
struct CreateCall {
    std::string name;
    std::optional<std::string> parentDir;
    bool morvaneControl = false;
    bool initGitRepo = true;
    bool operator==(const CreateCall&) const = default;
};
struct AddCall {
    std::string name;
    std::string rootPath;
    std::string defaultBranch;
    bool operator==(const AddCall&) const = default;
};
struct CloneCall {
    std::string name;
    std::string gitURL;
    bool morvaneControl = false;
    std::optional<std::string> destinationParent;
    bool operator==(const CloneCall&) const = default;
};
using Submission = std::variant<CreateCall, AddCall, CloneCall>;
Submission submission(const Fields& fields, bool containerServiceEnabled);

// A folder picked in the chooser: the path becomes the folder; in "Existing" an empty name takes
// the folder's last component, and a name already filled in stays.
void chooseFolder(Fields& fields, const std::string& folder);
// The path as the user types it: in "Existing" a name that was empty when the typing began takes
// the last component of the path typed so far, keystroke by keystroke.
void editPath(Fields& fields, const std::string& typed);
// The user is done typing the path (the field lost the focus, say): the name it filled in is a
// name like any other from now on, left alone by a later folder.
void finishPathEdit(Fields& fields);
// A name the user typed: it stays whatever folder comes later.
void editName(Fields& fields, const std::string& typed);

} // namespace AddProjectForm
} // namespace morvane
