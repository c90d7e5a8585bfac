// Preloaded into a program under test: once the program and its libraries are loaded, and
// before its main runs, lowers its limit of open descriptors to VELMORA_DESCRIPTOR_LIMIT. The
// loader's own opens still succeed; the program's first open past the limit fails.
#include <stdlib.h>
#include <sys/resource.h>

__attribute__((constructor)) static void lowerDescriptorLimit(void) {
    const char* text = getenv("VELMORA_DESCRIPTOR_LIMIT");
    struct rlimit limit;
    if (text == NULL || getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    limit.rlim_cur = strtoul(text, NULL, 10);
    setrlimit(RLIMIT_NOFILE, &limit);
}
