/*
 * Program entry that hands its arguments to VelmoraMCPMain::main, which never returns.
 */
#include "VelmoraMCP/VelmoraMCPMain.h"

int main(int argc, char** argv) {
    VelmoraMCPMain::main(argc, argv);
}
