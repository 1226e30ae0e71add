#pragma once

// One group of the to-do list: the to-dos of one project (or of none).

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Store/Todo.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// Identified by `id`; `id`, `projectID` and `projectName` never change.
struct TodoGroup {
    std::string id; // the key the store groups the to-dos under
    std::optional<ProjectID> projectID;
    std::string projectName;
    std::vector<Todo> todos;
    std::string summary;
};
BOOST_DESCRIBE_STRUCT(TodoGroup, (), (id, projectID, projectName, todos, summary))

} // namespace morvane
