#include "call_log.h"

#include <algorithm>

namespace quenvar::tool {

std::string CallLog::clipped(std::string text) {
    if (text.size() > CallRecord::kMaxText) {
        text.resize(CallRecord::kMaxText);
        text += "\u2026";
    }
    return text;
}

CallLog::CallLog(size_t pendingLimit)
    : mPendingLimit(std::max<size_t>(pendingLimit, 2)),
      mSlots(std::make_unique<Slot[]>(mPendingLimit)),
      mSteadyEpoch(std::chrono::steady_clock::now()),
      mWallEpoch(std::chrono::system_clock::now()) {
    for (size_t i = 0; i < mPendingLimit; ++i) mSlots[i].turn.store(i, std::memory_order_relaxed);
}

void CallLog::add(CallRecord&& record) {
    uint64_t claim = mHead.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = mSlots[claim % mPendingLimit];
        const uint64_t turn = slot.turn.load(std::memory_order_acquire);
        if (turn == claim) {
            if (!mHead.compare_exchange_weak(claim, claim + 1, std::memory_order_relaxed)) continue;
            slot.record = std::move(record);
            slot.turn.store(claim + 1, std::memory_order_seq_cst);
            break;
        }
        if (turn < claim) {
            // The place still holds the record of the lap before: the taker is a full ring behind.
            mDropped.fetch_add(1, std::memory_order_seq_cst);
            break;
        }
        claim = mHead.load(std::memory_order_relaxed);  // another binder thread took this one
    }
    // The store above and this load, and the taker's store of the flag and its look at the ring,
    // are all sequentially consistent: either its look saw this record, or this sees that it
    // sleeps and wakes it. Under a stream of calls the taker is busy or pausing, and no binder
    // thread touches the mutex.
    if (mTakerWaiting.load(std::memory_order_seq_cst)) {
        { std::lock_guard lock(mMutex); }
        mWake.notify_one();
    }
}

bool CallLog::readyLocked() const {
    return mClosed || mDropped.load(std::memory_order_seq_cst) != 0 ||
           mSlots[mTail % mPendingLimit].turn.load(std::memory_order_seq_cst) == mTail + 1;
}

void CallLog::take(std::vector<CallRecord>& taken, std::chrono::milliseconds wait,
                   uint64_t* dropped) {
    std::lock_guard taker(mTakerMutex);
    // Cleared before anything else: records with long texts free them here, on this thread.
    taken.clear();
    taken.reserve(mPendingLimit);
    {
        std::unique_lock lock(mMutex);
        mTakerWaiting.store(true, std::memory_order_seq_cst);
        mWake.wait_for(lock, wait, [this] { return readyLocked(); });
        mTakerWaiting.store(false, std::memory_order_relaxed);
    }
    // A place claimed and not yet written stops the take there; its record and those after it
    // come with the next one.
    for (size_t n = 0; n < mPendingLimit; ++n) {
        Slot& slot = mSlots[mTail % mPendingLimit];
        if (slot.turn.load(std::memory_order_acquire) != mTail + 1) break;
        taken.push_back(std::move(slot.record));
        slot.turn.store(mTail + mPendingLimit, std::memory_order_release);
        ++mTail;
    }
    *dropped = mDropped.exchange(0, std::memory_order_relaxed);
}

void CallLog::close() {
    {
        std::lock_guard lock(mMutex);
        mClosed = true;
    }
    mWake.notify_all();
}

}  // namespace quenvar::tool
