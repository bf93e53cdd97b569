// Shell commands in one process: on a local binder the hook runs on the caller's thread with
// descriptors of the caller's own files, through a loopback remote as a transport delivers it;
// a class without the hook answers as a device would, and ABinderHost_shellCommand refuses bad
// arguments before anything is sent.
#include <android/binder_ibinder.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hostbinder/shell_command.h>
#include <hostbinder/test_hooks.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../test_pipe.h"
#include "platform_test_util.h"

namespace {

// Runs shell commands through ABinderHost_shellCommand and checks what the hook received, what it
// wrote and which status came back. The class's create function passes a test's Seen through as
// the binder's user data, and the hook records each call there for the test to inspect. The first
// two tests run once on the local binder and once through a loopback remote, while the last checks
// that bad arguments never reach the hook. Counting the entries of /proc/self/fd before and after
// a test shows whether descriptors leaked.
int openFdCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            // Skips "." and ".."; the other entries are named by descriptor number.
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
        --count;  // the directory's own descriptor
    }
    return count;
}

// Identifies the file behind a descriptor, since a duplicate has another number but the same
// inode. A failed fstat gives 0, the same value as an unset field in Seen.
ino_t inodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// What the hook saw.
struct Seen {
    int calls = 0;
    ino_t in = 0, out = 0, err = 0;
    std::vector<std::string> args;
    bool argvEndsWithNull = false;
};

// Returns its argument unchanged, so the Seen pointer given to AIBinder_new becomes the user data.
// The test owns that object, which is why destroy frees nothing and why Seen must outlive the
// binder.
void* create(void* args) { return args; }
void destroy(void*) {}
binder_status_t transact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

// Writes "out" and "err" to its descriptors and answers the number of arguments.
binder_status_t onShellCommand(AIBinder* binder, int in, int out, int err, const char** argv,
                               uint32_t argc) {
    auto* seen = static_cast<Seen*>(AIBinder_getUserData(binder));
    ++seen->calls;
    seen->in = inodeOf(in);
    seen->out = inodeOf(out);
    seen->err = inodeOf(err);
    // Copies the strings, so the test can compare them after the call has returned.
    seen->args.assign(argv, argv + argc);
    seen->argvEndsWithNull = argv[argc] == nullptr;
    // A short or failed write turns into an error status, which the test's check of the command
    // status would catch.
    if (write(out, "out", 3) != 3 || write(err, "err", 3) != 3) return STATUS_UNKNOWN_ERROR;
    // The argument count serves as the command's own status: four arguments give 4, which cannot
    // be confused with STATUS_OK from the call itself.
    return static_cast<binder_status_t>(argc);
}

const AIBinder_Class* shellClass() {
    // Defined once, on the first call, and shared by later tests. The hook is set inside the
    // initializer, so no binder of this class can exist without it.
    static AIBinder_Class* clazz = [] {
        AIBinder_Class* c = AIBinder_Class_define("test.Shell", create, destroy, transact);
        AIBinder_Class_setHandleShellCommand(c, onShellCommand);
        return c;
    }();
    return clazz;
}

const AIBinder_Class* plainClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define("test.Plain", create, destroy, transact);
    return clazz;
}

using quenvar_test::Pipe;

class ShellCommandTest : public LeakCheckedTest {
protected:
    // Runs after the test body's locals are gone, so pipes held there should already be closed;
    // the base destructor then checks binders, parcels and statuses.
    ~ShellCommandTest() override { EXPECT_EQ(openFdCount(), mFds) << "descriptors leaked"; }
    const int mFds = openFdCount();
};

TEST_F(ShellCommandTest, LocalAndLoopbackBindersRunTheHookWithTheCallersFiles) {
    for (bool loopback : {false, true}) {
        SCOPED_TRACE(loopback ? "through a loopback remote" : "on the local binder");
        Seen seen;
        AIBinder* local = AIBinder_new(shellClass(), &seen);
        // The loopback is a second object with its own reference, while the local case merely
        // reuses the pointer. That is why the release at the end is conditional: without the check
        // the local binder would be released twice.
        AIBinder* binder = loopback ? ABinderHost_newLoopbackRemote(local) : local;
        Pipe in, out, err;
        // The empty string and the one with a space must arrive as they are, neither dropped nor
        // split.
        const char* args[] = {"set", "brightness", "", "a b"};
        // Starts as an error, so the expected 4 can only have come from the call.
        binder_status_t commandStatus = STATUS_UNKNOWN_ERROR;
        ASSERT_EQ(ABinderHost_shellCommand(binder, in.read, out.write, err.write, args, 4,
                                           &commandStatus),
                  STATUS_OK);
        EXPECT_EQ(commandStatus, 4);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.args, (std::vector<std::string>{"set", "brightness", "", "a b"}));
        EXPECT_TRUE(seen.argvEndsWithNull);
        EXPECT_EQ(seen.in, inodeOf(in.read));
        if (!loopback) {
            // Through a loopback the output goes through the relay's pipes, as across processes.
            EXPECT_EQ(seen.out, inodeOf(out.write));
            EXPECT_EQ(seen.err, inodeOf(err.write));
        }
        EXPECT_EQ(out.drain(), "out");
        EXPECT_EQ(err.drain(), "err");

        // Set back to an error before the second run, as the hook now answers 0. A null argv is
        // allowed when the count is 0.
        commandStatus = STATUS_UNKNOWN_ERROR;
        Pipe in2, out2, err2;
        ASSERT_EQ(ABinderHost_shellCommand(binder, in2.read, out2.write, err2.write, nullptr, 0,
                                           &commandStatus),
                  STATUS_OK);
        EXPECT_EQ(commandStatus, 0);
        if (loopback) AIBinder_decStrong(binder);
        AIBinder_decStrong(local);
    }
}

TEST_F(ShellCommandTest, AClassWithoutTheHookAnswersUnknownTransaction) {
    for (bool loopback : {false, true}) {
        SCOPED_TRACE(loopback ? "through a loopback remote" : "on the local binder");
        Seen seen;
        AIBinder* local = AIBinder_new(plainClass(), &seen);
        AIBinder* binder = loopback ? ABinderHost_newLoopbackRemote(local) : local;
        Pipe in, out, err;
        const char* args[] = {"help"};
        // A marker value: finding it unchanged afterwards shows that a failed call does not write
        // the command status.
        binder_status_t commandStatus = 12345;
        EXPECT_EQ(ABinderHost_shellCommand(binder, in.read, out.write, err.write, args, 1,
                                           &commandStatus),
                  STATUS_UNKNOWN_TRANSACTION);
        EXPECT_EQ(commandStatus, 12345);
        EXPECT_EQ(out.drain(), "");
        if (loopback) AIBinder_decStrong(binder);
        AIBinder_decStrong(local);
    }
}

TEST_F(ShellCommandTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    Seen seen;
    AIBinder* binder = AIBinder_new(shellClass(), &seen);
    Pipe pipe;
    // One descriptor serves as in, out and err, because no case is expected to get as far as using
    // them.
    const int fd = pipe.write;
    // The null entry counts only when argc is 2; with argc 1 the array is valid.
    const char* args[] = {"help", nullptr};
    struct Case {
        const char* name;
        AIBinder* binder;
        int in, out, err;
        const char* const* argv;
        uint32_t argc;
        bool withStatus;
        binder_status_t expected;
    };
    // Each row spoils one argument and keeps the others valid, so the expected status belongs to
    // that fault alone. In the last row 0x80000000 is one more than INT32_MAX, and the array has
    // just two entries, so the count must be refused before the array is walked.
    const Case cases[] = {
            {"a null binder", nullptr, fd, fd, fd, args, 1, true, STATUS_UNEXPECTED_NULL},
            {"no place for the status", binder, fd, fd, fd, args, 1, false, STATUS_UNEXPECTED_NULL},
            {"a negative in", binder, -1, fd, fd, args, 1, true, STATUS_BAD_VALUE},
            {"a negative out", binder, fd, -1, fd, args, 1, true, STATUS_BAD_VALUE},
            {"a negative err", binder, fd, fd, -1, args, 1, true, STATUS_BAD_VALUE},
            {"arguments counted but missing", binder, fd, fd, fd, nullptr, 1, true, STATUS_BAD_VALUE},
            {"a null argument", binder, fd, fd, fd, args, 2, true, STATUS_BAD_VALUE},
            {"more arguments than int32", binder, fd, fd, fd, args, 0x80000000u, true, STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        binder_status_t commandStatus = 12345;
        EXPECT_EQ(ABinderHost_shellCommand(c.binder, c.in, c.out, c.err, c.argv, c.argc,
                                           c.withStatus ? &commandStatus : nullptr),
                  c.expected);
        EXPECT_EQ(commandStatus, 12345);
    }
    // Checked once after the loop: not one of the refused calls may have reached the hook.
    EXPECT_EQ(seen.calls, 0);
    AIBinder_decStrong(binder);
}

}  // namespace
