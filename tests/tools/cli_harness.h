// Running the quenvar tool as a user does, for the end-to-end tests: each subcommand a process of
// its own with its standard streams collected, `quenvar serve` processes stopped at the end.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cli_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
    int exit = -1;  // the exit code, or 128 + signal
    std::string out;
    std::string err;
};

inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (!changes.contains(name)) environment.push_back(text);
    }
    for (const auto& [name, value] : changes) environment.push_back(name + "=" + value);
    return environment;
}

// How the tool's process starts, for the cases that test its own standard streams and limits.
struct ChildSetup {
    /** Standard output goes to this file instead of the collecting pipe (e.g. /dev/full). */
    std::string stdoutPath;
    /** Of descriptors 0, 1 and 2, the ones the tool starts with closed. */
    std::vector<int> closed;
    /** RLIMIT_NOFILE for the tool; 0 keeps the test's own. */
    rlim_t fileLimit = 0;
    /** Standard input comes from this file; empty: the test's own. */
    std::string stdinPath;
};

inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                   int out, int err, const ChildSetup& setup = {}) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUENVAR_TOOL));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!setup.stdinPath.empty()) {
            const int file = ::open(setup.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
            ::dup2(file, STDIN_FILENO);
        }
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (!setup.stdoutPath.empty()) {
            const int file = ::open(setup.stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
            ::dup2(file, STDOUT_FILENO);
        }
        // Only the standard descriptors, whatever the test runner left open without
        // close-on-exec: a descriptor limit then means what it says.
        ::close_range(3, ~0U, 0);
        for (int fd : setup.closed) ::close(fd);
        if (setup.fileLimit != 0) {
            const rlimit limit{setup.fileLimit, setup.fileLimit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execve(QUENVAR_TOOL, argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

inline int exitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the tool to its end (killed after 60 s) and collects what it printed.
inline Outcome run(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& environment = {},
                   const ChildSetup& setup = {}) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = spawn(args, environmentWith(environment), out[1], err[1], setup);
    ::close(out[1]);
    ::close(err[1]);
    Outcome outcome;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    if (open > 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exit = exitCodeOf(status);
    return outcome;
}

// "@PATH", the word that names a file's content.
inline std::string fileWord(const fs::path& path) {
    std::string word = "@";
    word += path.string();
    return word;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the process reaches the state letter of /proc/PID/stat ('T': stopped) within 2 s.
inline bool waitForState(pid_t pid, char state) {
    for (int i = 0; i < 400; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == state) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A private directory per test, holding the test's own service registry; `quenvar serve`
// processes in it, stopped at the end.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quenvar-cli-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        socket = (dir / "display.sock").string();
        registry = dir / "services";
        // Inherited by every process of the tool the test starts.
        ::setenv("ABINDERHOST_SERVICE_DIR", registry.c_str(), 1);
    }
    void TearDown() override {
        for (auto& [pid, name] : services) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }

    struct Service {
        pid_t pid = -1;
        fs::path out;
        fs::path err;
    };

    // Starts `quenvar serve` and waits until it says where it serves (progress, on stderr).
    Service serve(std::vector<std::string> args,
                  const std::map<std::string, std::string>& environment = {}) {
        Service service;
        // Numbered by start, not by those still running: a name is never a stopped one's files.
        const std::string name = "serve" + std::to_string(started++);
        service.out = dir / (name + ".out");
        service.err = dir / (name + ".err");
        const int out = ::open(service.out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const int err = ::open(service.err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        args.insert(args.begin(), "serve");
        service.pid = spawn(args, environmentWith(environment), out, err);
        ::close(out);
        ::close(err);
        services.emplace_back(service.pid, name);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (readFile(service.err).find("quenvar: serving ") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline ||
                ::waitpid(service.pid, nullptr, WNOHANG) == service.pid) {
                ADD_FAILURE() << "the service did not start: " << readFile(service.err);
                service.pid = -1;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return service;
    }

    // Sends the signal and returns the exit code (128 + signal if it did not exit).
    int stop(Service& service, int signal = SIGTERM) {
        ::kill(service.pid, signal);
        int status = 0;
        ::waitpid(service.pid, &status, 0);
        std::erase_if(services, [&](const auto& entry) { return entry.first == service.pid; });
        service.pid = -1;
        return exitCodeOf(status);
    }

    // Runs the tool with stderr on a pseudo-terminal (stdout to a file), to its end or, once
    // the terminal has shown interruptAfter, until SIGINT ends it; killed after 60 s.
    Outcome onTerminal(const std::vector<std::string>& args, const std::string& interruptAfter) {
        Outcome outcome;
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            if (master >= 0) ::close(master);
            return outcome;
        }
        const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const fs::path outPath = dir / "terminal.out";
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = spawn(args, environmentWith({}), out, terminal);
        ::close(out);
        ::close(terminal);
        bool interrupted = interruptAfter.empty();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        pollfd fd = {master, POLLIN, 0};
        // The read fails with EIO once the last holder of the terminal has gone.
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&fd, 1, 1000) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            outcome.err.append(buffer, static_cast<size_t>(n));
            if (!interrupted && outcome.err.find(interruptAfter) != std::string::npos) {
                ::kill(pid, SIGINT);
                interrupted = true;
            }
        }
        ::close(master);
        if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        outcome.exit = exitCodeOf(status);
        outcome.out = readFile(outPath);
        return outcome;
    }

    Outcome call(std::vector<std::string> args,
                 const std::map<std::string, std::string>& environment = {}) {
        args.insert(args.begin(), {"call", "--socket", socket});
        return run(args, environment);
    }

    fs::path dir;
    std::string socket;
    fs::path registry;
    std::vector<std::pair<pid_t, std::string>> services;
    int started = 0;
};

}  // namespace cli_test
