// Where the tool puts its socket when none is given, and which directories it refuses.
#include "socket_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quenvar::tool {
namespace {

namespace fs = std::filesystem;

// A private scratch directory and the environment the test changes, both restored after it.
class SocketPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quenvar-path-test-XXXXXX").string();
        // mkdtemp writes the generated name over the X's in this same buffer, so the pattern has
        // to be a writable string and scratch may be taken from it only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        saved("XDG_RUNTIME_DIR");
        saved("TMPDIR");
    }
    void TearDown() override {
        for (const auto& [name, value] : savedEnvironment) {
            // An empty optional stands for a variable that was not set, which is removed again
            // instead of being left behind as an empty string.
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // Replaces whatever mode a test left on the directory, since remove_all needs to list and
        // write it to delete its contents.
        fs::permissions(scratch, fs::perms::owner_all);
        fs::remove_all(scratch);
    }
    // Has to run before a test changes the variable. The value is copied because a later setenv or
    // unsetenv may invalidate the pointer getenv returned.
    void saved(const char* name) {
        const char* value = std::getenv(name);
        savedEnvironment.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // lstat reports on a symbolic link itself, not on its target. The mask drops the file type but
    // keeps the set-id and sticky bits, so comparing with 0700 also catches those.
    static mode_t modeOf(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    fs::path scratch;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment;
};

TEST_F(SocketPathTest, UsesTheRuntimeDirectoryAndCreatesItsOwnPrivateDirectory) {
    ::setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
    ::umask(0);
    // With a umask of 0 nothing is masked off on creation, so the 0700 expected below must come
    // from the code under test and not from a strict umask in the caller's shell.
    SocketPath path = defaultSocketPath(true);
    ::umask(022);
    EXPECT_EQ(path.error, "");
    EXPECT_EQ(path.path, (scratch / "quenvar" / "display.sock").string());
    EXPECT_EQ(modeOf(scratch / "quenvar"), 0700u);
    // Found again, as the client looks it up.
    EXPECT_EQ(defaultSocketPath(false).path, path.path);
}

TEST_F(SocketPathTest, FallsBackToAPerUserDirectoryUnderTheTemporaryDirectory) {
    // Unset, empty and relative values must all lead to the same fallback. The cast gives the list
    // a single element type, as a bare nullptr beside string literals would not deduce.
    for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        SCOPED_TRACE(runtime ? runtime : "(unset)");
        if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime, 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", scratch.c_str(), 1);
        const fs::path directory = scratch / ("quenvar-" + std::to_string(::geteuid()));
        // A client before any server: the path, no directory made.
        SocketPath client = defaultSocketPath(false);
        EXPECT_EQ(client.error, "");
        EXPECT_EQ(client.path, (directory / "display.sock").string());
        EXPECT_FALSE(fs::exists(directory));
        SocketPath server = defaultSocketPath(true);
        EXPECT_EQ(server.error, "");
        EXPECT_EQ(server.path, client.path);
        EXPECT_EQ(modeOf(directory), 0700u);
        // Each round expects the directory to be absent at first, so the one the server call made
        // has to go.
        fs::remove(directory);
    }
}

TEST_F(SocketPathTest, RefusesADirectoryThatOthersCouldUseOrThatIsNoRealDirectory) {
    ::setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
    const fs::path directory = scratch / "quenvar";
    const fs::path elsewhere = scratch / "elsewhere";
    fs::create_directory(elsewhere);
    // The link's target is itself acceptable, so the link case can only be refused for being a
    // link, not for the mode behind it.
    fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);

    struct Case {
        const char* what;
        void (*make)(const fs::path& directory, const fs::path& elsewhere);
        const char* reason;
    };
    const Case cases[] = {
            {"symbolic link to a private directory",
             [](const fs::path& d, const fs::path& e) { fs::create_directory_symlink(e, d); },
             "is not a directory"},
            {"plain file",
             [](const fs::path& d, const fs::path&) { std::fclose(std::fopen(d.c_str(), "w")); },
             "is not a directory"},
            {"group-readable directory",
             [](const fs::path& d, const fs::path&) {
                 fs::create_directory(d);
                 // The mode is set in a second step because the umask applies to create_directory;
                 // replace makes it exactly 0740 here.
                 fs::permissions(d, fs::perms::owner_all | fs::perms::group_read,
                                 fs::perm_options::replace);
             },
             "open to other users"},
            {"world-writable directory",
             [](const fs::path& d, const fs::path&) {
                 fs::create_directory(d);
                 fs::permissions(d, fs::perms::owner_all | fs::perms::others_all,
                                 fs::perm_options::replace);
             },
             "open to other users"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(directory, elsewhere);
        // Server and client lookups must both refuse: neither may use a directory that already
        // exists in a bad state.
        for (bool create : {true, false}) {
            SocketPath path = defaultSocketPath(create);
            EXPECT_EQ(path.path, "");
            EXPECT_NE(path.error.find(c.reason), std::string::npos) << path.error;
        }
        // Frees the name for the next case. For the symbolic link this deletes the link and leaves
        // its target in place.
        fs::remove(directory);
    }
}

}  // namespace
}  // namespace quenvar::tool
