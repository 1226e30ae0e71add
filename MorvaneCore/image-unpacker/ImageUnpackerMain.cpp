// Unpacks an image's layers as the root of the user namespace it is started in, so that the
// tree's files may belong to the namespace's other ids: the runtime of a user who is not root
// cannot give them away itself. Arguments as ImageUnpackerArguments.h writes them; the reason
// of a failure goes to standard error, and then no target is left.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "MorvaneCore/Containers/ImageUnpackerArguments.h"
#include "MorvaneCore/Containers/OCILayerUnpacker.h"
#include "MorvaneCore/Platform/Log.h"

int main(int argc, char** argv) {
    using namespace morvane;
    setLogOutput(LogOutput::standardError);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto arguments = image_unpacker::parseArguments(args);
    if (!arguments) {
        std::fputs("usage: morvane-image-unpacker <target> <uid ranges> <gid ranges> "
                   "[<media type> <blob> <digest>]...\n",
                   stderr);
        return 2;
    }
    try {
        OCILayerUnpacker::unpack(arguments->layers, arguments->targetDir, arguments->ids);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
