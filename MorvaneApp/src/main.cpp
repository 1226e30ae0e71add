// The application's entry: the start-up steps, in the order the engine graph needs them.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "StartupEnvironment.h"

int main() {
    using namespace morvane;
    removeBlankVendorKeyVariables();

    const std::filesystem::path supportDirectory = applicationSupportDirectory();
    const std::filesystem::path storePath = supportDirectory / "morvane.sqlite";
    std::shared_ptr<SQLiteMetadataStore> store;
    try {
        ensurePrivateDirectory(supportDirectory);
        store = SQLiteMetadataStore::open(storePath);
    } catch (const std::exception& e) {
        // Nothing can run without the store; say where it is so the user can look.
        std::fprintf(stderr, "Could not open the Morvane store at %s: %s\n", storePath.c_str(), e.what());
        return 1;
    }

    const auto projects = store->loadProjects();
    const auto sessions = store->loadAllSessions();
    std::printf("Morvane store at %s: %zu projects, %zu sessions.\n", storePath.c_str(), projects.size(),
                sessions.size());
    return 0;
}
