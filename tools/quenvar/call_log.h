// The calls the reference service answered, handed from its binder threads to a viewer.
//
// A binder thread only moves a finished record into a place of a bounded ring, claimed without a
// lock; the viewer's thread takes all that are ready at once and does every bit of formatting
// itself. A binder thread never waits for the viewer: when the viewer falls behind by more than
// the bound, new records are counted as dropped instead of queued. A record of a call whose
// values are plain numbers and enumerations (most of them) holds those values as bytes, so that
// recording one costs a binder thread no allocation and no text.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace quenvar::tool {

/** Plain inputs or a plain result of a call, kept as bytes with the function that prints them,
 * so that the thread that shows them makes their text. Copied as the bytes it is. */
class CallValues {
public:
    /** Enough for the widest list of plain values an operation takes. */
    static constexpr size_t kInlineBytes = 16;

    CallValues() = default;

    /** Values that are plain bytes, copied as they are; Formatter::text(values...) makes their
     * text when toText asks for it. */
    template <typename Formatter, typename... Values>
        requires(std::is_trivially_copyable_v<Values> && ...) &&
                ((sizeof(Values) + ... + 0) <= kInlineBytes)
    static CallValues plain(const Values&... values) {
        CallValues kept;
        size_t at = 0;
        ((std::memcpy(kept.mBytes + at, &values, sizeof(Values)), at += sizeof(Values)), ...);
        kept.mFormat = &formatPlain<Formatter, Values...>;
        return kept;
    }

    /** No values kept. */
    bool empty() const { return mFormat == nullptr; }

    /** Empty when there are no values. */
    std::string toText() const { return mFormat != nullptr ? mFormat(mBytes) : std::string(); }

private:
    using Format = std::string (*)(const std::byte* bytes);

    template <typename Formatter, typename... Values>
    static std::string formatPlain(const std::byte* bytes) {
        size_t at = 0;
        [[maybe_unused]] const auto load = [&]<typename T>(std::type_identity<T>) {
            T value;
            std::memcpy(&value, bytes + at, sizeof(T));
            at += sizeof(T);
            return value;
        };
        // A braced list evaluates in order, so each value is read from where plain put it.
        const auto apply = [](const Values&... values) { return Formatter::text(values...); };
        return std::apply(apply, std::tuple<Values...>{load(std::type_identity<Values>{})...});
    }

    Format mFormat = nullptr;
    alignas(8) std::byte mBytes[kInlineBytes];
};

/** The texts of a call made where it was answered: for values that are not plain bytes, and a
 * failed call's status. Each is cut to CallRecord::kMaxText bytes. */
struct CallTexts {
    std::string arguments;
    std::string result;
    std::string status;
};

/** One answered call. Texts from peers are cut to kMaxText bytes: a peer's 1 MiB text would
 * otherwise cost that much in every pending record. */
struct CallRecord {
    static constexpr size_t kMaxText = 1024;

    std::chrono::system_clock::time_point arrived;
    pid_t pid = 0;
    uid_t uid = 0;
    /** The operation's name in the interface's table (a static text), or null for a code that
     * names none. */
    const char* operation = nullptr;
    transaction_code_t code = 0;
    bool ok = false;
    std::chrono::nanoseconds duration{0};
    /** The inputs when they are plain; else in texts. */
    CallValues arguments;
    /** The result when it is plain, set only when the status is OK; else in texts. */
    CallValues result;
    /** Null for a call that succeeded with plain values, which is most of them: such a record
     * moves as a few words and costs no allocation. */
    std::unique_ptr<CallTexts> texts;

    /** texts, made on first use. */
    CallTexts& ownTexts() {
        if (texts == nullptr) texts = std::make_unique<CallTexts>();
        return *texts;
    }

    /** The inputs separated by ", "; empty when the call was refused unread. */
    std::string argumentText() const {
        return arguments.empty() && texts != nullptr ? texts->arguments : arguments.toText();
    }
    /** The result; empty when the call failed. */
    std::string resultText() const {
        return result.empty() && texts != nullptr ? texts->result : result.toText();
    }
    /** "OK" or the status in words, as statusText gives it. */
    std::string statusText() const {
        if (texts != nullptr && !texts->status.empty()) return texts->status;
        return ok ? "OK" : std::string();
    }
};

class CallLog {
public:
    /** Records beyond this many, not yet taken, are counted as dropped instead. The web view
     * takes them every few tens of milliseconds and shows at most its log's 200 of a batch, so
     * 1024 loses nothing it would show at up to 25000 calls a second, and keeps the ring that
     * binder threads write into small enough to stay in their caches. */
    static constexpr size_t kDefaultPendingLimit = 1024;

    /** pendingLimit is at least 2: a ring of one place cannot tell a full place from a free one. */
    explicit CallLog(size_t pendingLimit = kDefaultPendingLimit);
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    /** text cut to kMaxText bytes, an ellipsis marking the cut. */
    static std::string clipped(std::string text);

    /** The wall-clock time of a steady-clock one: a recorded call reads one clock, not two. */
    std::chrono::system_clock::time_point wallTime(
            std::chrono::steady_clock::time_point time) const {
        using std::chrono::system_clock;
        return mWallEpoch + std::chrono::duration_cast<system_clock::duration>(time - mSteadyEpoch);
    }

    /** Called by binder threads; never waits, neither for the taker nor for each other. */
    void add(CallRecord&& record);

    /** Waits up to wait for records and moves all that are ready, oldest first, into taken
     * (whose own records are discarded); dropped gets the number lost since the previous take.
     * Returns early once closed. One taker at a time; a taker that passes the same vector each
     * time allocates nothing after the first. */
    void take(std::vector<CallRecord>& taken, std::chrono::milliseconds wait, uint64_t* dropped);

    /** Wakes a waiting take and makes every later one return at once. */
    void close();

private:
    // A bounded ring that binder threads claim places in with one compare-and-swap; a place's
    // turn says whose it is: equal to the claim number it waits for a writer, one past it
    // holds a record for the taker, and a lap further on it is free again.
    struct Slot {
        std::atomic<uint64_t> turn;
        CallRecord record;
    };

    bool readyLocked() const;

    const size_t mPendingLimit;
    const std::unique_ptr<Slot[]> mSlots;
    const std::chrono::steady_clock::time_point mSteadyEpoch;
    const std::chrono::system_clock::time_point mWallEpoch;
    alignas(64) std::atomic<uint64_t> mHead{0};  // the next claim, written by binder threads
    std::atomic<uint64_t> mDropped{0};
    alignas(64) uint64_t mTail = 0;  // the taker's next place
    // Only for sleeping: a binder thread takes the mutex when the taker says it waits.
    std::atomic<bool> mTakerWaiting{false};
    std::mutex mTakerMutex;  // one taker at a time
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mClosed = false;
};

}  // namespace quenvar::tool
