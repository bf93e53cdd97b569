// The stress tests' service process and what they ask of it.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <hostbinder/transport.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "stress_service.h"
#include "transport/transport_test_util.h"

namespace stress {

// A positive count from the environment, for a longer run by hand; otherwise the fallback.
inline int fromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    const int value = std::atoi(text);
    return value > 0 ? value : fallback;
}

// The helper process serving an ArgDisplay and a relay, with `threads` binder threads each and,
// with nofile > 0, at most that many descriptors.
class ServiceProcess {
public:
    explicit ServiceProcess(uint32_t threads = 4, int nofile = 0)
        : mHelper({"serve", displayPath(), relayPath(), std::to_string(threads),
                   std::to_string(nofile)}) {
        mReady = mHelper.waitReady();
    }
    bool ready() const { return mReady; }
    pid_t pid() const { return mHelper.pid(); }
    std::string displayPath() const { return mDir.path("display.sock"); }
    std::string relayPath() const { return mDir.path("relay.sock"); }
    transport_test::Helper& helper() { return mHelper; }

    // A proxy of the served display over a connection (session) of its own, or null.
    std::shared_ptr<q::IDisplay> connectDisplay(binder_status_t* status = nullptr) const {
        AIBinder* raw = nullptr;
        binder_status_t s = ABinderHost_connect(displayPath().c_str(), &raw);
        if (status != nullptr) *status = s;
        if (s != STATUS_OK) return nullptr;
        return q::IDisplay::fromBinder(::ndk::SpAIBinder(raw));
    }
    ::ndk::SpAIBinder connectRelay() const {
        AIBinder* raw = nullptr;
        if (ABinderHost_connect(relayPath().c_str(), &raw) != STATUS_OK) return {};
        return ::ndk::SpAIBinder(raw);
    }

private:
    transport_test::SocketDir mDir;
    transport_test::Helper mHelper;
    bool mReady = false;
};

// Wrong answers seen by any thread: how many, and the first one in words.
class Faults {
public:
    void note(const std::string& what) {
        if (mCount.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(mMutex);
            mFirst = what;
        }
    }
    int count() const { return mCount.load(); }
    std::string first() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFirst;
    }

private:
    std::atomic<int> mCount{0};
    mutable std::mutex mMutex;
    std::string mFirst;
};

// Whether this process was built with a sanitizer, which slows every call several times over.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace stress
