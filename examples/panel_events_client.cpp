// A client that hands a service a listener: waits for IPanelEvents to register, subscribes a
// listener of its own, and prints the event the service calls it back with.
//   panel_events_client
#include <android/binder_manager.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "panel_events.h"

namespace {

// Must equal the name the service registers, or the wait in main does not end.
constexpr const char* kInstance = "example.IPanelEvents/default";

class Listener : public example::BnPanelListener {
  public:
    ndk::ScopedAStatus onPanelEvent(bool on, int64_t timestampNs, float level,
                                    const std::vector<std::string>& tags,
                                    const ndk::ScopedFileDescriptor& details) override {
        std::string text;
        char buffer[256];
        ssize_t n;
        // Reading ends at 0, which a pipe gives once its write end is closed. The service's 37
        // bytes fit one pass; longer details take more. An error also ends the loop, keeping what
        // was read.
        while ((n = read(details.get(), buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        // Taken after the reads, so a slow pipe does not hold up calledAsExpected.
        std::lock_guard lock(mMutex);
        std::printf("onPanelEvent: on %s, timestamp %lld ns, level %.2f, tags",
                    on ? "true" : "false", static_cast<long long>(timestampNs),
                    static_cast<double>(level));
        for (const std::string& tag : tags) std::printf(" %s", tag.c_str());
        std::printf(", details \"%s\"\n", text.c_str());
        // Comparing the float exactly works because 0.75 has an exact binary form. A later event
        // overwrites the result of an earlier one.
        mCalled = on && timestampNs == 1234567890123LL && level == 0.75f && tags.size() == 3 &&
                  text == "panel on at level 0.75 after 3 frames";
        return ndk::ScopedAStatus::ok();
    }
    bool calledAsExpected() {
        std::lock_guard lock(mMutex);
        return mCalled;
    }

  private:
    std::mutex mMutex;
    bool mCalled = false;
};

}  // namespace

int main() {
    ndk::SpAIBinder binder(AServiceManager_waitForService(kInstance));
    std::shared_ptr<example::IPanelEvents> events = example::IPanelEvents::fromBinder(binder);
    if (events == nullptr) {
        std::fprintf(stderr, "%s is not an IPanelEvents\n", kInstance);
        return 1;
    }
    auto listener = ndk::SharedRefBase::make<Listener>();
    // The service calls onPanelEvent before it answers, so mCalled is settled when this returns.
    // No thread pool is started: this thread runs the callback while it waits.
    ndk::ScopedAStatus status = events->subscribe(listener);
    std::printf("subscribe: %s\n", status.getDescription().c_str());
    return status.isOk() && listener->calledAsExpected() ? 0 : 1;
}
