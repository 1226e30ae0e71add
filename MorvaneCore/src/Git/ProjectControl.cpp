/*
 * Decides by the project's root path alone, through ProjectCloner's path check.
 */
#include "MorvaneCore/Git/ProjectControl.h"

#include "MorvaneCore/Git/ProjectCloner.h"

namespace morvane {

bool isMorvaneControlled(const Project& project) {
    return ProjectCloner::isControlled(project.rootPath);
}

} // namespace morvane
