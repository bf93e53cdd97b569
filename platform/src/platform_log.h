// What the platform itself logs (a session that ended and why, a transaction refused), through
// <android/log.h> under the tag "binder". A peer decides how often such events happen, so every
// call site owns a limiter: a burst of lines goes through, then one per interval, and the lines
// dropped meanwhile are counted into the next one that goes ("... (12 similar lines dropped)").
//
//   static hostbinder::LogLimiter limiter;
//   hostbinder::logLimited(limiter, ANDROID_LOG_WARN, "session ended: %s", why);
#pragma once

#include <android/log.h>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace hostbinder {

inline constexpr const char* kLogTag = "binder";

class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Five lines at once, then one a second: enough to see what happened, too few to flood.
    explicit LogLimiter(int burst = 5, Clock::duration interval = std::chrono::seconds(1))
        : mBurst(burst), mInterval(interval), mTokens(burst) {}

    // True when a line may be written at now; *dropped then holds the lines refused since the
    // last one admitted.
    bool admit(Clock::time_point now, uint64_t* dropped);

private:
    std::mutex mMutex;
    const int mBurst;
    const Clock::duration mInterval;
    int mTokens;
    Clock::time_point mLastRefill{};
    bool mStarted = false;
    uint64_t mDropped = 0;
};

// Formats and writes one line at prio if the limiter admits it now.
void logLimited(LogLimiter& limiter, int prio, const char* fmt, ...)
        __attribute__((__format__(printf, 3, 4)));

}  // namespace hostbinder
