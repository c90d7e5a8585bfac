// The stand-in main application's Finder inbox role.
#include <cstdio>

int runFinderService(int, char**) {
    std::fprintf(stderr, "VelmoraStandIn: the Finder inbox role is not built yet\n");
    return 64;
}
