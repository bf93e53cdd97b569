// The calls the reference service answered, handed from its binder threads to a viewer.
//
// A binder thread only moves a finished record into a bounded pending list under a mutex that
// nothing else holds for longer than a swap of two vectors; the viewer's thread takes the whole
// list at once and does every bit of formatting itself. A binder thread never waits for the
// viewer: when the viewer falls behind by more than the bound, new records are counted as
// dropped instead of queued.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quenvar::tool {

/** One answered call. The texts are the tool's printed forms (typed_values.h), cut to kMaxText
 * bytes: a peer's 1 MiB text would otherwise cost that much in every pending record. */
struct CallRecord {
    static constexpr size_t kMaxText = 1024;

    std::chrono::system_clock::time_point arrived;
    pid_t pid = 0;
    uid_t uid = 0;
    /** The operation's name in the interface's table (a static text), or null for a code that
     * names none. */
    const char* operation = nullptr;
    transaction_code_t code = 0;
    /** The inputs, separated by ", "; empty when the call was refused unread. */
    std::string arguments;
    /** The result, set only when the status is OK. */
    std::string result;
    /** "OK" or the status in words, as statusText gives it. */
    std::string status;
    bool ok = false;
    std::chrono::nanoseconds duration{0};
};

class CallLog {
public:
    /** Records beyond this many, not yet taken, are counted as dropped instead. The web view
     * takes them every few tens of milliseconds and shows at most its log's 200 of a batch, so
     * 1024 loses nothing it would show at up to 25000 calls a second, and keeps the list that
     * binder threads write into small enough to stay in their caches. */
    static constexpr size_t kDefaultPendingLimit = 1024;

    explicit CallLog(size_t pendingLimit = kDefaultPendingLimit);

    /** text cut to kMaxText bytes, an ellipsis marking the cut. */
    static std::string clipped(std::string text);

    /** Called by binder threads; never waits for the taker. */
    void add(CallRecord&& record);

    /** Waits up to wait for records and swaps all that are pending, oldest first, into taken
     * (whose own records are discarded); dropped gets the number lost since the previous take.
     * Returns early once closed. The list a binder thread fills next is taken's old storage, so
     * a taker that passes the same vector each time keeps the binder threads from allocating. */
    void take(std::vector<CallRecord>& taken, std::chrono::milliseconds wait, uint64_t* dropped);

    /** Wakes a waiting take and makes every later one return at once. */
    void close();

private:
    const size_t mPendingLimit;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::vector<CallRecord> mPending;
    uint64_t mDropped = 0;
    bool mClosed = false;
};

}  // namespace quenvar::tool
