// quenvar demo: a tour of the interface against real service processes.
//
// Starts `quenvar serve` (this executable) under an instance name in a service registry of its
// own (in a private temporary directory, so that parallel runs and the user's services stay
// apart), calls every operation through the proxy, then starts a service that lacks some operations and shows
// the proxy falling back to an installed default implementation. Every step states what it
// expects; the demo fails when any step does not get it.
#include "client.h"
#include "commands.h"
#include "operation_catalogue.h"
#include "service_lookup.h"
#include "transaction_relay.h"

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <hostbinder/transport.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenvar::tool {

using display::DISPLAY_DATA;
using display::DISPLAY_RET;
using display::DisplayOutInfo;
using display::IDisplay;
using display::IDisplayDefault;
using ndk::ScopedAStatus;

namespace {

using namespace std::chrono_literals;

// The default implementation the demo installs: the stock one, which answers
// STATUS_UNKNOWN_TRANSACTION, except for idle mode, which it answers itself. It counts the
// calls it gets, so the table can say who answered.
class DemoFallback : public IDisplayDefault {
public:
    // The service answers SUCCESS to this operation, so NOT_SUPPORTED with an OK status shows in
    // the table that the answer came from here.
    ScopedAStatus displaySetIdleMode(int32_t, DISPLAY_RET* out) override {
        // runStep reads this counter before and after a call; a change is its sign that the
        // fallback ran.
        ++calls;
        *out = DISPLAY_RET::NOT_SUPPORTED;
        return ScopedAStatus::ok();
    }
    // The stock answer is the same status a service lacking the operation gives, so the count is
    // the only thing that tells the two apart.
    ScopedAStatus displaySetSelfAdaptMinFps(int32_t fps, DISPLAY_RET* out) override {
        ++calls;
        return IDisplayDefault::displaySetSelfAdaptMinFps(fps, out);
    }
    ScopedAStatus DisplayUniversal(int32_t command, const DISPLAY_DATA& data,
                                   DisplayOutInfo* out) override {
        ++calls;
        return IDisplayDefault::DisplayUniversal(command, data, out);
    }
    std::atomic<int> calls = 0;
};

// Passed as the single word after --disable. DemoFallback overrides exactly these three: one added
// here without a counting override there would be shown as answered by nobody.
constexpr const char* kDisabled = "displaySetIdleMode,displaySetSelfAdaptMinFps,DisplayUniversal";

// kNobody stands for a call that came back as an unknown transaction without the fallback having
// run.
enum class Answerer { kService, kFallback, kNobody };

// The switch has no default, so a compiler can warn about an enumerator that is not handled. The
// "?" is reached only by a value outside the enumeration.
const char* answererName(Answerer answerer) {
    switch (answerer) {
        case Answerer::kService: return "service";
        case Answerer::kFallback: return "fallback";
        case Answerer::kNobody: return "-";
    }
    return "?";
}

// One call and what it should give. Steps are written as positional lists, so the order of the
// fields matters; words take the same form as on the quenvar call command line.
struct Step {
    std::string operation;
    std::vector<std::string> words;
    /** STATUS_OK for an OK status, else the transaction failure expected. */
    binder_status_t status = STATUS_OK;
    /** The result's text; empty: any. */
    std::string result;
    Answerer by = Answerer::kService;
};

// A finished step as text, ready to print. It is filled by position in runStep, dumpStep and
// processStep, so a field added in the middle changes all three.
struct Row {
    std::string call;
    std::string status;
    std::string result;
    std::string by;
    bool passed = false;
    // Printed only below a row that did not pass.
    std::string expected;
};

// Collects the rows of one printed table at a time, while the failure count runs on over all
// tables and decides the exit code of the demo.
class Table {
public:
    void add(Row row) {
        // Counted when added, because print drops the rows afterwards.
        if (!row.passed) ++mFailures;
        mRows.push_back(std::move(row));
    }
    int failures() const { return mFailures; }

    void print(const std::string& title) {
        // The least widths are the lengths of the headings: "call" is 4, "status" and "result" are
        // 6, "answered by" is 11. Longer cells widen their column.
        size_t widths[4] = {4, 6, 6, 11};
        for (const Row& row : mRows) {
            widths[0] = std::max(widths[0], row.call.size());
            widths[1] = std::max(widths[1], row.status.size());
            widths[2] = std::max(widths[2], row.result.size());
            widths[3] = std::max(widths[3], row.by.size());
        }
        std::printf("\n%s\n\n", title.c_str());
        // A width given by * must be an int, so each size is cast. The last column needs no
        // padding.
        std::printf("  %-*s  %-*s  %-*s  %-*s  %s\n", int(widths[0]), "call", int(widths[1]),
                    "status", int(widths[2]), "result", int(widths[3]), "answered by", "check");
        for (const Row& row : mRows) {
            std::printf("  %-*s  %-*s  %-*s  %-*s  %s\n", int(widths[0]), row.call.c_str(),
                        int(widths[1]), row.status.c_str(), int(widths[2]), row.result.c_str(),
                        int(widths[3]), row.by.c_str(), row.passed ? "ok" : "UNEXPECTED");
            // On a line of its own, so that a long expectation does not widen the columns.
            if (!row.passed) std::printf("      expected %s\n", row.expected.c_str());
        }
        // The next part starts with an empty table; mFailures is kept.
        mRows.clear();
    }

private:
    std::vector<Row> mRows;
    int mFailures = 0;
};

std::string callText(const Step& step) {
    std::string text = step.operation;
    for (const std::string& word : step.words) text += " " + word;
    return text;
}

// For example "OK, result SUCCESS, answered by service" for setting the brightness to 200. Without
// an expected result that part is left out.
std::string expectation(const Step& step) {
    std::string text = step.status == STATUS_OK ? "OK" : statusName(step.status);
    if (!step.result.empty()) text += ", result " + step.result;
    return text + ", answered by " + answererName(step.by);
}

// Prepares the step's words as quenvar call does, runs the call on display, works out who answered
// and adds one row. fallback is null as long as no default implementation is installed.
void runStep(IDisplay& display, const DemoFallback* fallback, const Step& step, Table& table) {
    Row row{callText(step), "", "", "", false, expectation(step)};
    const OperationEntry* entry = findOperation(step.operation);
    // An unknown operation is turned into a prepared call with an error, so that the check below
    // covers it together with words that cannot be parsed.
    PreparedCall call = entry == nullptr ? PreparedCall{"no such operation", {}, {}}
                                         : entry->prepare(step.words);
    if (!call.error.empty()) {
        // passed is still false in this row, so a step that could not be called counts as a
        // failure.
        row.status = "not called: " + call.error;
        table.add(std::move(row));
        return;
    }
    const int before = fallback == nullptr ? 0 : fallback->calls.load();
    CallResult result = call.run(display);
    // With one call in between, a changed count means that the proxy handed this call to the
    // fallback.
    const bool viaFallback = fallback != nullptr && fallback->calls.load() != before;
    row.status = statusText(result.status);
    row.result = result.status.isOk() ? result.resultText : "-";
    // The fallback is tested first because it may itself answer with an unknown transaction.
    // displaySetSelfAdaptMinFps 30 in the second part does: going by its status alone, it would be
    // put down to nobody.
    Answerer by = viaFallback ? Answerer::kFallback
                              : (result.status.getStatus() == STATUS_UNKNOWN_TRANSACTION
                                         ? Answerer::kNobody
                                         : Answerer::kService);
    row.by = answererName(by);
    // An expected failure must match in both the exception and the status, so that another kind of
    // error does not pass for it.
    const bool statusMatches =
            step.status == STATUS_OK
                    ? result.status.isOk()
                    : result.status.getExceptionCode() == EX_TRANSACTION_FAILED &&
                              result.status.getStatus() == step.status;
    // All three must hold: the status, who answered, and the result, unless the step leaves its
    // result open.
    row.passed = statusMatches && by == step.by &&
                 (step.result.empty() || step.result == result.resultText);
    table.add(std::move(row));
}

// A service process of this executable; stopped (SIGTERM, then SIGKILL) when it goes away.
class ServiceProcess {
public:
    /** childMask: the signal mask the service starts with. */
    explicit ServiceProcess(const sigset_t& childMask) : mChildMask(childMask) {}
    // The object owns a child process; a copy would signal and wait for the same pid a second
    // time.
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    // Covers the early returns after a failed start or connect. After an explicit stop it does
    // nothing, since mPid is then -1.
    ~ServiceProcess() { stop(); }

    /** log: where the service's messages go. */
    std::string start(const std::string& self, const std::string& instance,
                      const std::string& disable, const std::string& log) {
        std::vector<std::string> args = {"quenvar", "serve", "--instance", instance};
        if (!disable.empty()) {
            args.push_back("--disable");
            args.push_back(disable);
        }
        // The pointers lead into the strings of args, which must not change from here to execv.
        // The list is built before the fork because the child may not allocate memory, and execv
        // needs the null pointer that ends it.
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The service's progress would break up the table: it goes to a log, shown when the
        // service fails.
        mLog = log;
        // O_CLOEXEC closes this descriptor in the started service; the copies that dup2 makes on
        // standard output and standard error do not have the flag and stay open.
        const int logFd = ::open(mLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (logFd < 0) return "cannot create " + mLog + ": " + std::strerror(errno);
        // Read before the fork. If the demo dies before the child's prctl takes effect, no signal
        // will come, but getppid then gives another pid and the child exits.
        const pid_t parent = ::getpid();
        mPid = ::fork();
        // The child never leaves this branch: it becomes the service or ends with 127. _exit
        // leaves alone the output buffers copied from the parent, which would otherwise be written
        // twice.
        if (mPid == 0) {
            // Only async-signal-safe calls until exec. Should the demo die, its services stop
            // too (and their names are free) instead of serving on forever.
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
            ::dup2(logFd, STDOUT_FILENO);
            ::dup2(logFd, STDERR_FILENO);
            ::sigprocmask(SIG_SETMASK, &mChildMask, nullptr);
            ::execv(self.c_str(), argv.data());
            ::_exit(127);
        }
        // Saved at once, since close may overwrite errno before the message is made.
        const int error = errno;
        ::close(logFd);
        if (mPid < 0) {
            mPid = -1;
            return std::string("cannot start a service: ") + std::strerror(error);
        }
        // Success means only that the process was forked. A failed exec or a service that ends
        // early is noticed by connect, which has to follow.
        return "";
    }

    /** Waits until the service answers under instance; the error, or "" once connected. */
    std::string connect(const std::string& instance, Connection* connection) {
        // The steady clock keeps the limit at 10 s even when the system time is changed meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // Looked at before each try, so that a service that has died is reported right away,
            // with its log, and not after the full 10 s. WNOHANG makes waitpid return 0 while the
            // service still runs.
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                // The process has been reaped and its pid may be given to another one, so stop
                // must not signal it any more.
                mPid = -1;
                return "the service exited before it registered (" + describeExit(status) +
                       ")" + logText();
            }
            *connection = connectService({"", instance, 0});
            if (connection->display != nullptr) return "";
            std::this_thread::sleep_for(10ms);
        }
        // connection->error comes from the last try.
        return "the service did not register within 10 s: " + connection->error + logText();
    }

    /** SIGTERM and wait; the exit as text, and whether it was a clean exit 0. */
    std::pair<std::string, bool> stop() {
        // Needed for more than a tidy message: kill with -1 would signal every process this user
        // may signal, and with 0 the demo's own process group.
        if (mPid <= 0) return {"not running", false};
        ::kill(mPid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        pid_t done = 0;
        // Ends when the service has exited or after 5 s, whichever is first; done stays 0 only in
        // the second case.
        while ((done = ::waitpid(mPid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // SIGKILL cannot be caught or ignored, so the wait after it needs no time limit.
        if (done == 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, &status, 0);
            mPid = -1;
            return {"did not stop within 5 s; killed", false};
        }
        mPid = -1;
        // A service that dies from the SIGTERM itself is not clean: it has to handle the signal
        // and exit with 0.
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!clean) {
            // The log may run over many lines, so it goes to standard error; the table gets only
            // the short text returned below.
            std::cerr << "quenvar demo: the service " << describeExit(status) << logText() << "\n";
        }
        return {describeExit(status), clean};
    }

    pid_t pid() const { return mPid; }

private:
    // The exit code and the signal number each have a meaning only under their own test. A service
    // that could not be executed shows as "exit 127".
    static std::string describeExit(int status) {
        if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
        return "status " + std::to_string(status);
    }

    /** The service's log, as lines to append to a message; "" when it said nothing. */
    std::string logText() const {
        // A log that cannot be opened reads as empty, which adds nothing to the message.
        std::ifstream in(mLog);
        // The extra parentheses around the first argument keep this from being parsed as the
        // declaration of a function.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.empty() ? "" : "; it said:\n" + text;
    }

    // A signal mask survives exec. The demo blocks SIGTERM while it runs, and a service that
    // inherited this would not react to stop, so the child sets this mask before execv.
    const sigset_t mChildMask;
    // The running child, or -1 when there is none or it has been waited for.
    pid_t mPid = -1;
    std::string mLog;
};

// A directory only this user can enter, removed with what is left in it.
class PrivateDirectory {
public:
    // Does not throw: on failure the path stays empty, which the caller checks.
    PrivateDirectory() {
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error) base = "/tmp";
        // mkdtemp replaces the six X in place, so it needs a string that can be written to, and
        // the name is known only after the call.
        std::string pattern = (base / "quenvar-demo-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) mPath = pattern;  // mode 0700
    }
    ~PrivateDirectory() {
        if (mPath.empty()) return;
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program.
        std::error_code error;
        std::filesystem::remove_all(mPath, error);
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// The dump, read back through a temporary file: the service writes into it while the call
// waits, so no reader has to run meanwhile.
Row dumpStep(const Connection& connection, const std::string& expect) {
    // The row starts out as failed, so the early return below needs to fill in only the status.
    Row row{"dump", "", "", "service", false, "OK and a dump that shows " + expect};
    // The system deletes this file when it is closed.
    FILE* file = std::tmpfile();
    if (file == nullptr) {
        row.status = "no temporary file";
        return row;
    }
    const binder_status_t status = AIBinder_dump(connection.binder.get(), fileno(file), nullptr, 0);
    row.status = statusText(ScopedAStatus::fromStatus(status));
    std::string text;
    // Writing has moved the file's position to the end of the dump, so reading has to go back to
    // the start first.
    std::rewind(file);
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    size_t lines = 0;
    // Counts newlines, so a last line that does not end in one is left out: "a\nb" counts as 1.
    for (char c : text) lines += c == '\n';
    row.result = std::to_string(lines) + " lines";
    const size_t at = text.find(expect);
    // The text looked for appears in the cell only when the dump has it, so a failed row shows
    // what was missing.
    if (at != std::string::npos) row.result += ", \"" + expect + "\"";
    row.passed = status == STATUS_OK && at != std::string::npos;
    return row;
}

// The order matters, as later steps read what earlier ones set. The brightness of 200 must outlast
// the refused 999 and the AOD value of 60, because displayGetBrightness, the second
// DisplayUniversal and the dump after these steps expect it; displayGetFps likewise expects the
// 120 set before it.
std::vector<Step> everyOperation() {
    return {
            {"displaySetBrightness", {"200"}, STATUS_OK, "SUCCESS", Answerer::kService},
            {"displayGetBrightness", {}, STATUS_OK, "200", Answerer::kService},
            {"displaySetBrightness", {"999"}, STATUS_OK, "INVALID_ARGUMENT", Answerer::kService},
            {"displaySetAodBrightness", {"60"}, STATUS_OK, "SUCCESS", Answerer::kService},
            {"displaySetFps", {"120"}, STATUS_OK, "SUCCESS", Answerer::kService},
            {"displayGetFps", {"0"}, STATUS_OK, R"(DisplayOutInfo{value: 120, text: "120 Hz"})",
             Answerer::kService},
            {"displaySetSelfAdaptMinFps", {"60"}, STATUS_OK, "SUCCESS", Answerer::kService},
            {"displayGetFpsSequence", {"1"}, STATUS_OK,
             R"(DisplayOutInfo{value: 3, text: "60,90,120"})", Answerer::kService},
            {"displayGetInfo", {"1"}, STATUS_OK,
             R"(DisplayOutInfo{value: 1080, text: "1080x2400"})", Answerer::kService},
            {"getDisplayPanelType", {}, STATUS_OK, "2", Answerer::kService},
            {"mftDisplayTest", {"AGEING", "PATTERN_WHITE"}, STATUS_OK,
             R"(DisplayOutInfo{value: 0, text: "AGEING PATTERN_WHITE running"})",
             Answerer::kService},
            {"mftSetEndTimeOfAgeing", {}, STATUS_OK, "SUCCESS", Answerer::kService},
            {"setColortemperature", {"5000"}, STATUS_OK, "SUCCESS", Answerer::kService},
            {"displayWriteToOeminfo", {"7"}, STATUS_OK, "SUCCESS", Answerer::kService},
            {"displayWriteToOeminfoExt", {"3", "42"}, STATUS_OK, "SUCCESS", Answerer::kService},
            {"KXsetLightBrightness", {"100"}, STATUS_OK, "SUCCESS", Answerer::kService},
            {"KXsetLight",
             {"NOTIFICATION", "value0=1,values=255:0:0,value1=500"},
             STATUS_OK, "SUCCESS", Answerer::kService},
            {"displaySetIdleMode", {"1"}, STATUS_OK, "SUCCESS", Answerer::kService},
            {"DisplayUniversal", {"0", "value=7", "text=hello"}, STATUS_OK,
             R"(DisplayOutInfo{value: 7, text: "hello"})", Answerer::kService},
            {"DisplayUniversal", {"1", "text=brightness"}, STATUS_OK,
             R"(DisplayOutInfo{value: 200, text: "brightness"})", Answerer::kService},
            {"getInterfaceVersion", {}, STATUS_OK, "2", Answerer::kService},
            {"getInterfaceHash", {}, STATUS_OK, "notfrozen", Answerer::kService},
    };
}

// A stopped service's name is free at once: the registry finds nothing under it.
bool unregistered(const std::string& instance) {
    // checkService looks once and does not wait for the name to appear, which suits a test that
    // expects nothing. The SpAIBinder releases the reference if there is one.
    ndk::SpAIBinder found(AServiceManager_checkService(instance.c_str()));
    return found.get() == nullptr;
}

// For steps that are not calls to the service, so the "answered by" column has a dash.
Row processStep(const char* what, bool passed, const std::string& detail) {
    return {what, passed ? "OK" : "failed", detail, "-", passed, "success"};
}

}  // namespace

namespace {

// Runs two parts, each in a block of its own with its own service, and sums up their failures.
// childMask is the signal mask handed on to the services.
int runDemoSteps(const std::string& self, const sigset_t& childMask) {
    // Declared first and so destroyed last: the services write their logs here, and stop may still
    // read them.
    PrivateDirectory directory;
    if (directory.path().empty()) {
        std::cerr << "quenvar: cannot create a private temporary directory\n";
        return kExitUnavailable;
    }
    // Set before the registry is first used, and inherited by the services.
    ::setenv("ABINDERHOST_SERVICE_DIR", (directory.path() + "/services").c_str(), 1);
    Table table;

    {
        const std::string instance = defaultInstance();
        ServiceProcess service(childMask);
        std::string error = service.start(self, instance, "", directory.path() + "/default.log");
        Connection connection;
        if (error.empty()) error = service.connect(instance, &connection);
        // On this return the destructors drop the connection, stop the service and then remove the
        // directory.
        if (!error.empty()) {
            std::cerr << "quenvar: " << error << "\n";
            return kExitUnavailable;
        }
        std::printf("quenvar demo: service pid %d as %s\n", static_cast<int>(service.pid()),
                    instance.c_str());
        // No default implementation is installed yet, hence the null fallback: each answer must
        // come from the service.
        for (const Step& step : everyOperation()) runStep(*connection.display, nullptr, step, table);
        table.add(dumpStep(connection, "brightness: 200"));
        connection = {};
        auto [exit, clean] = service.stop();
        // Checked only after stop has waited for the process to end, so the name cannot still be
        // held by a service that is on its way out.
        const bool gone = unregistered(instance);
        table.add(processStep("stop the service (SIGTERM)", clean && gone,
                              exit + (gone ? ", instance gone" : ", instance still found")));
        table.print("1. Every operation against a full service");
    }

    {
        // Another instance name and a new process, so nothing set in the first part carries over.
        const std::string instance = instanceName("older");
        ServiceProcess service(childMask);
        std::string error =
                service.start(self, instance, kDisabled, directory.path() + "/older.log");
        Connection connection;
        if (error.empty()) error = service.connect(instance, &connection);
        if (!error.empty()) {
            std::cerr << "quenvar: " << error << "\n";
            return kExitUnavailable;
        }
        std::printf("\nquenvar demo: service pid %d as %s lacking %s\n",
                    static_cast<int>(service.pid()), instance.c_str(), kDisabled);
        IDisplay& display = *connection.display;
        // The same call is made again after the fallback is installed. This first one shows that
        // without it the client sees the unknown transaction itself.
        runStep(display, nullptr,
                {"displaySetIdleMode", {"1"}, STATUS_UNKNOWN_TRANSACTION, "", Answerer::kNobody},
                table);
        auto fallback = ndk::SharedRefBase::make<DemoFallback>();
        // The default implementation is static and holds for the whole process, so the first part
        // and the call above have to come before this.
        const bool installed = IDisplay::setDefaultImpl(fallback);
        table.add(processStep("IDisplay::setDefaultImpl(fallback)", installed,
                              installed ? "installed" : "refused"));
        // displayGetBrightness at the end expects the 100 set by the first step, which shows that
        // operations the service does have still go to it with a fallback installed.
        const std::vector<Step> steps = {
                {"displaySetBrightness", {"100"}, STATUS_OK, "SUCCESS", Answerer::kService},
                {"displaySetIdleMode", {"1"}, STATUS_OK, "NOT_SUPPORTED", Answerer::kFallback},
                {"displaySetSelfAdaptMinFps", {"30"}, STATUS_UNKNOWN_TRANSACTION, "",
                 Answerer::kFallback},
                {"DisplayUniversal", {"0", "value=1", "text=x"}, STATUS_UNKNOWN_TRANSACTION, "",
                 Answerer::kFallback},
                {"displayGetBrightness", {}, STATUS_OK, "100", Answerer::kService},
        };
        for (const Step& step : steps) runStep(display, fallback.get(), step, table);
        // The fallback lives in the client and steps in only after the service has refused, so the
        // service's own dump still lists the call it did not know.
        table.add(dumpStep(connection, "answered as unknown: displaySetIdleMode"));
        connection = {};
        auto [exit, clean] = service.stop();
        const bool gone = unregistered(instance);
        table.add(processStep("stop the service (SIGTERM)", clean && gone,
                              exit + (gone ? ", instance gone" : ", instance still found")));
        table.print("2. A service lacking " + std::string(kDisabled) +
                    ", the client with a default implementation");
    }

    // The count covers both parts, since printing a table does not reset it.
    if (table.failures() != 0) {
        std::printf("\nquenvar demo: %d step(s) did not behave as expected\n", table.failures());
        return kExitFailedStatus;
    }
    std::printf("\nquenvar demo: every step behaved as expected\n");
    return kExitOk;
}

}  // namespace

int runDemo(const std::string& self) {
    // Every step is bounded in time, so an interrupt can wait until the services are stopped
    // and the directory is gone; it takes effect when the mask is restored.
    sigset_t stop;
    // A sigset_t has no defined content until it is emptied; only then may signals be added.
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigset_t previous;
    // Threads started from here on inherit the blocked set, and so would the services without the
    // mask they are given.
    pthread_sigmask(SIG_BLOCK, &stop, &previous);
    const int result = runDemoSteps(self, previous);
    // Must come before the mask is restored: a signal that arrived meanwhile is delivered then and
    // may end the process with the last table still in the buffer.
    std::fflush(stdout);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace quenvar::tool
