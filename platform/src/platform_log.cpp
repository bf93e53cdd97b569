/*
 * Limits repeated log lines with a token bucket: logLimited checks loggability, asks admit for a
 * token under the limiter's mutex, then formats and writes outside that lock.
 */
#include "platform_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace hostbinder {

bool LogLimiter::admit(Clock::time_point now, uint64_t* dropped) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStarted) {
        mStarted = true;
        mLastRefill = now;
    } else if (now > mLastRefill && mInterval.count() > 0) {
        auto earned = (now - mLastRefill) / mInterval;
        if (earned > 0) {
            // Compared before the cast, so a long idle time cannot overflow int: with burst 5, 2
            // tokens and 10 earned, 10 >= 3 gives 5.
            mTokens = earned >= mBurst - mTokens ? mBurst : mTokens + static_cast<int>(earned);
            // Advances by whole intervals only, keeping the remainder: after 2.7 s at one per
            // second, 0.7 s still counts towards the next token.
            mLastRefill += earned * mInterval;
        }
    }
    if (mTokens == 0) {
        mDropped++;
        return false;
    }
    mTokens--;
    *dropped = mDropped;
    mDropped = 0;
    return true;
}

void logLimited(LogLimiter& limiter, int prio, const char* fmt, ...) {
    // Checked first, so that a line nobody will see neither costs a format nor spends the budget.
    if (!__android_log_is_loggable(prio, kLogTag, ANDROID_LOG_INFO)) return;
    uint64_t dropped = 0;
    if (!limiter.admit(LogLimiter::Clock::now(), &dropped)) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (dropped == 0) {
        __android_log_write(prio, kLogTag, text);
        return;
    }
    // Fits the 511 characters text can hold plus the longest suffix, 45 with a 20-digit count.
    char line[600];
    std::snprintf(line, sizeof(line), "%s (%llu similar lines dropped)", text,
                  static_cast<unsigned long long>(dropped));
    __android_log_write(prio, kLogTag, line);
}

}  // namespace hostbinder
