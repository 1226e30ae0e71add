#pragma once

// What the sidebar's tests and benchmarks set up in the store without a metadata file: its
// projects as a load would leave them, so that chats match by their project's name.

#include <map>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

struct AppStoreSidebarDispatchTestAccess {
    static void showProjects(AppStore& store, std::vector<Project> projects) {
        std::map<ProjectID, Project> byID;
        for (const Project& project : projects)
            byID.insert_or_assign(project.id, project);
        store.setProjects(std::move(projects));
        store.setProjectsByID(std::move(byID));
    }
};

} // namespace morvane
