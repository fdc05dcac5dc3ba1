// Child processes for tests, started with posix_spawn.
#include "support/spawn.h"

#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

// Starts a program with its stdin and stdout on two pipes and keeps the parent's ends, through
// which lines go out and come back. A positive pid_ marks a child not yet reaped; a failed start
// leaves it at -1. wait() closes the child's stdin before it blocks, so all input must be written
// first, while output can still be read afterwards.
extern char** environ;

namespace tqtest {

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of this child and later ones: an inherited write
    // end would hold back end of file on the child's stdin.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Names are compared up to the '=': a given "A=2" drops the inherited "A=1" but not
        // "AB=1".
        for (const auto& mine : env)
            if (mine.substr(0, mine.find('=')) == name) replaced = true;
        if (!replaced) envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // These pointers reach into the strings of envs, which must not change until the spawn is
    // done.
    std::vector<char*> envp;
    for (auto& e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // Were this copy left open, read_line() would never see end of file once the child exits.
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return;
    }
    pid_ = pid;
    to_child_ = in[1];
    from_child_ = out[0];
}

Child::~Child() {
    if (pid_ > 0) wait();
    if (from_child_ >= 0) close(from_child_);
}

std::string Child::read_line() {
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        char buf[256];
        ssize_t n = read(from_child_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string rest;
            rest.swap(pending_);
            return rest;
        }
        // A read may bring more than one line; the surplus stays in pending_ for the next call.
        pending_.append(buf, static_cast<size_t>(n));
    }
}

void Child::write_line(const std::string& line) {
    std::string l = line + "\n";
    ssize_t n = write(to_child_, l.data(), l.size());
    (void)n;
}

int Child::wait() {
    if (to_child_ >= 0) {
        close(to_child_);
        to_child_ = -1;
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // From here kill_now() sends no signal to an id the system may have reused, and another wait()
    // returns -1 at once.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::kill_now() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    wait();
}

void Child::kill_unreaped() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    siginfo_t info{};
    // WNOWAIT leaves the exit status for a later wait(), so pid_ stays set.
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

} // namespace tqtest
