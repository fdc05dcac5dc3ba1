// Whether a recorded process id still names a running process: the owner and user checks of the shared objects.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

enum class TaskState { Running, Ended, Unknown };

// The state letter of /proc/<path>/stat: it follows the last ')' of the command name, which may hold any byte.
TaskState task_state(const char* stat_path) {
    const int fd = open(stat_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return TaskState::Unknown;
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return TaskState::Unknown;
    text[n] = '\0';
    const char* paren = strrchr(text, ')');
    if (!paren || paren[1] != ' ' || paren[2] == '\0') return TaskState::Unknown;
    // Z: exited, waiting to be reaped; X: being reaped. Everything else (stopped and traced too) still runs.
    return paren[2] == 'Z' || paren[2] == 'X' ? TaskState::Ended : TaskState::Running;
}

bool no_such_process(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Every thread of the process has exited. A main thread that left by pthread_exit shows as a zombie while the
// process's other threads still run, so one running thread keeps the process alive.
bool all_threads_ended(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = opendir(path);
    if (!dir) return no_such_process(pid);
    bool running = false;
    bool ended = false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char stat_path[128];
        snprintf(stat_path, sizeof stat_path, "/proc/%d/task/%.20s/stat", static_cast<int>(pid), entry->d_name);
        const TaskState state = task_state(stat_path); // a thread that went meanwhile is Unknown
        running = running || state == TaskState::Running;
        ended = ended || state == TaskState::Ended;
        if (running) break;
    }
    closedir(dir);
    if (running) return false;
    return ended || no_such_process(pid);
}

} // namespace

bool process_ended(pid_t pid) {
    if (pid <= 0) return true; // no process has that id
    if (no_such_process(pid)) return true;
    // The id still answers (or belongs to another user): a process killed and not yet waited for by its parent
    // answers a signal too, yet it runs no code and holds nothing any more. Its state says so; a /proc that cannot
    // be read leaves it alive.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (task_state(path) != TaskState::Ended) return false;
    return all_threads_ended(pid);
}
