// Mounts for the bench programs: a FUSE driver (the Quillane mount's test
// driver, or the bare pass-through) started in the foreground as a child,
// waited for, and ended as a user ends it; and the exempt list the filter
// reads, in the registry store that QUILLANE_REGISTRY names.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

bool IsMounted(const std::string& point);

struct RunningMount {
    pid_t pid = -1;
    std::string point;
};

// Runs `command` with its output in `log` and waits until `point` is mounted.
bool StartMount(RunningMount& mount, const std::vector<std::string>& command, const std::string& point,
                const std::string& log);
// fusermount3 -u (lazily if it must), then waits for the driver to end.
void StopMount(RunningMount& mount);

// Stores `text` as the filter's exempt list, as the settings program does.
bool SetExceptions(std::u16string_view text);
