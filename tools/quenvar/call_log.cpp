#include "call_log.h"

namespace quenvar::tool {

std::string CallLog::clipped(std::string text) {
    if (text.size() > CallRecord::kMaxText) {
        text.resize(CallRecord::kMaxText);
        text += "\u2026";
    }
    return text;
}

CallValues CallValues::text(std::string text) {
    CallValues kept;
    kept.mText = std::make_unique<std::string>(CallLog::clipped(std::move(text)));
    return kept;
}

std::string CallValues::toText() const {
    if (mFormat != nullptr) return mFormat(mBytes);
    return mText != nullptr ? *mText : std::string();
}

CallLog::CallLog(size_t pendingLimit) : mPendingLimit(pendingLimit) {
    mPending.reserve(pendingLimit);
}

void CallLog::add(CallRecord&& record) {
    bool first = false;
    {
        std::lock_guard lock(mMutex);
        if (mPending.size() >= mPendingLimit) {
            ++mDropped;
            return;
        }
        first = mPending.empty();
        mPending.push_back(std::move(record));
    }
    // Only the record that makes the list non-empty wakes the taker: under a stream of calls the
    // others land in a list it is about to take anyway, so most calls make no system call here.
    if (first) mWake.notify_one();
}

void CallLog::take(std::vector<CallRecord>& taken, std::chrono::milliseconds wait,
                   uint64_t* dropped) {
    // Cleared outside the lock: records with long texts free them here, not under it.
    taken.clear();
    taken.reserve(mPendingLimit);
    std::unique_lock lock(mMutex);
    mWake.wait_for(lock, wait, [this] { return mClosed || !mPending.empty() || mDropped != 0; });
    taken.swap(mPending);
    *dropped = mDropped;
    mDropped = 0;
}

void CallLog::close() {
    {
        std::lock_guard lock(mMutex);
        mClosed = true;
    }
    mWake.notify_all();
}

}  // namespace quenvar::tool
