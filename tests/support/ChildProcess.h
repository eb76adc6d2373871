#pragma once

// A built program run as a child process (POSIX: fork, exec, waitpid, /proc).

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace korvane_test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One program started in a directory, with no arguments, its standard output and error
// sent to the files <name>.out and <name>.err there. descriptorLimit > 0 caps the
// descriptors it may have open. A child still running at destruction is killed.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::string& directory, const std::string& name,
                 rlim_t descriptorLimit = 0)
        : stdoutPath_(directory + "/" + name + ".out"),
          stderrPath_(directory + "/" + name + ".err") {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::chdir(directory.c_str()) != 0 || ::dup2(out, 1) < 0 ||
                ::dup2(err, 2) < 0) {
                ::_exit(126);
            }
            const rlimit limit{descriptorLimit, descriptorLimit};
            if (descriptorLimit > 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                ::_exit(126);
            }
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    bool Running() {
        if (pid_ <= 0 || exited_) {
            return false;
        }
        exited_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
        return !exited_;
    }
    void Interrupt() { ::kill(pid_, SIGINT); }

    // Whether the process has a handler for SIGINT installed (SigCgt in /proc/<pid>/status).
    bool CatchesSigInt() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 7, "SigCgt:") == 0) {
                const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                return (caught & (1ull << (SIGINT - 1))) != 0;
            }
        }
        return false;
    }

    // Waits for the end; false when it did not come within the timeout.
    bool WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return exited_;
    }
    // The status it exited with, or -1 when it has not exited normally (yet).
    int ExitStatus() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    bool ExitedWith(int code) const { return ExitStatus() == code; }

    std::string Stdout() const { return ReadFile(stdoutPath_); }
    std::string Stderr() const { return ReadFile(stderrPath_); }

private:
    std::string stdoutPath_;
    std::string stderrPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace korvane_test
