// The application's entry.

#include "Shell/MorvaneApplication.h"

int main(int argc, char** argv) {
    return morvane::runMorvane(argc, argv);
}
