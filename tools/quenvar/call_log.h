// The calls the reference service answered, handed from its binder threads to a viewer.
//
// A binder thread only moves a finished record into a bounded pending list under a mutex that
// nothing else holds for longer than a swap of two vectors; the viewer's thread takes the whole
// list at once and does every bit of formatting itself. A binder thread never waits for the
// viewer: when the viewer falls behind by more than the bound, new records are counted as
// dropped instead of queued. A record of a call whose values are plain numbers and enumerations
// (most of them) holds those values as bytes, so that recording one costs a binder thread no
// allocation and no text.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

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

/** The inputs or the result of a call, as the thread that shows them will print them. */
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

    /** A text made already, cut to kMaxText bytes: for values that are not plain bytes. */
    static CallValues text(std::string text);

    std::string toText() const;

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
    // Held by pointer so that a record without one moves as a few words.
    std::unique_ptr<std::string> mText;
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
    /** The inputs; empty when the call was refused unread. */
    CallValues arguments;
    /** The result, set only when the status is OK. */
    CallValues result;
    /** The status in words, as statusText gives it; empty for OK, which statusText() gives. */
    std::string status;

    /** "OK" for a call that succeeded with no words of its own, else status. */
    std::string statusText() const { return ok && status.empty() ? "OK" : status; }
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
