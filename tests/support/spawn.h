// Child processes for tests: spawn a program with pipes on stdin/stdout, talk to it line by line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tqtest {

class Child {
  public:
    // Starts `program` with `args` (argv[1..]); `env` entries ("NAME=value") are added to or
    // replace the parent's environment.
    Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // One line of the child's stdout without its newline; "" at end of file.
    std::string read_line();
    void write_line(const std::string& line);
    // Closes stdin and waits; the exit status, or -1 when it did not exit normally.
    int wait();
    // Ends the child with SIGKILL (nothing of it runs any more) and reaps it.
    void kill_now();
    // Ends the child with SIGKILL and returns once it has exited, without reaping it: until wait(), it is a zombie
    // whose process id still answers a signal, as a killed process is while its parent has not waited for it.
    void kill_unreaped();

  private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
};

} // namespace tqtest
