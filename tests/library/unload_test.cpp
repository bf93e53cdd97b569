// The library loaded and unloaded at run time, through a plugin that links it: dlclose must
// really unmap it, and its unload steps must release the installed default implementation.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <fstream>
#include <string>

namespace {

// Whether a file whose name contains `name` is mapped into this process.
bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

TEST(Unload, DlcloseUnmapsTheLibraryAndReleasesItsDefaultImplementation) {
    ASSERT_FALSE(mapped(QUENVAR_LIBRARY_NAME)) << "this program must not link the library";
    const int64_t binders = ABinderHost_liveBinderCount();
    // Twice: a library that comes back after an unload starts afresh, with an empty slot.
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The library first, so that its relocations bind to its own definitions: had the
        // plugin come first, the plugin's copy of the inline hash would be the one used.
        void* library = dlopen(QUENVAR_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        void* plugin = dlopen(QUENVAR_UNLOAD_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin, nullptr) << dlerror();
        using Install = bool (*)(int*);
        auto install = reinterpret_cast<Install>(dlsym(plugin, "installCountingDefault"));
        ASSERT_NE(install, nullptr) << dlerror();

        // A served call leaves nothing on this thread that would keep the library loaded.
        using Serve = bool (*)();
        auto serve = reinterpret_cast<Serve>(dlsym(plugin, "serveTextCall"));
        ASSERT_NE(serve, nullptr) << dlerror();
        ASSERT_TRUE(serve());

        int ended = 0;
        ASSERT_TRUE(install(&ended));
        EXPECT_EQ(ended, 0) << "the slot holds its object while the library is loaded";
        // The plugin, which holds the object's code, goes last: both are unloaded together,
        // every unload step running before anything is unmapped.
        ASSERT_EQ(dlclose(library), 0) << dlerror();
        EXPECT_EQ(ended, 0) << "the plugin still needs the library";
        ASSERT_EQ(dlclose(plugin), 0) << dlerror();
        EXPECT_EQ(ended, 1) << "unloading did not release the default implementation";
        EXPECT_FALSE(mapped(QUENVAR_LIBRARY_NAME)) << "dlclose left the library mapped";
        EXPECT_EQ(ABinderHost_liveBinderCount(), binders);
    }
}

}  // namespace
