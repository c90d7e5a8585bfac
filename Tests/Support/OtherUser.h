#pragma once

// Cases about what a user cannot open, which root always can: their work runs in a child
// process as nobody.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace support {

// The user id of nobody, and its group id.
inline constexpr uid_t nobody = 65534;

// The exit status (see exitStatus) of `work`, run in a child process as nobody with nobody's
// group and no supplementary groups; `work` may exec a program. None when this process cannot
// become nobody: it is not root, or the system does not let it. The child gets SIGALRM after
// 60 s, so that it never outlives a test that lost track of it.
std::optional<int> runAsNobody(const std::function<int()>& work);

// runAsNobody for the program at `arguments[0]`, given `arguments`, with its standard error
// written to the file `errors`, which this process makes.
std::optional<int> runProgramAsNobody(std::vector<std::string> arguments,
                                      const std::string& errors);

} // namespace support
