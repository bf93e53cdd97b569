// Texts and arrays too long for the int32 length they travel with: refused with STATUS_BAD_VALUE
// before anything is written, by the records, the proxy and the dispatcher alike. Cut to 32 bits,
// a text of 2^32 + 5 bytes would go out as 5 bytes and an array of 2^32 - 1 values as a null
// array, both reported as success.
//
// The containers are real standard containers of that many elements, but this program's operator
// new backs every allocation of 1 GiB or more with one small shared tile mapped over and over, so
// that filling them costs time (about 0.7 s for the text, 2.2 s for the array) and page tables
// (under 40 MiB), not 4 or 16 GiB of memory. Every element reads as what was last written to its
// tile position, which is all the same here: the tests fill whole containers with one value.
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "forwarding_display.h"
#include "scripted_peer.h"

namespace {

constexpr size_t kTiledFrom = size_t{1} << 30;
constexpr size_t kTile = size_t{2} << 20;

// The tiled allocations alive, so that delete knows them. Touched from operator new: no
// allocation here.
struct Tiled {
    void* base = nullptr;
    size_t length = 0;
};
std::mutex tiledMutex;
std::array<Tiled, 8> tiled;

void* mapTiled(size_t size) {
    const size_t length = (size + kTile - 1) / kTile * kTile;
    void* base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                      0);
    if (base == MAP_FAILED) return nullptr;
    const int tile = memfd_create("tile", MFD_CLOEXEC);
    bool mappedAll = tile >= 0 && ftruncate(tile, kTile) == 0;
    for (size_t offset = 0; mappedAll && offset < length; offset += kTile) {
        mappedAll = mmap(static_cast<char*>(base) + offset, kTile, PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_FIXED | MAP_POPULATE, tile, 0) != MAP_FAILED;
    }
    if (tile >= 0) close(tile);
    std::lock_guard<std::mutex> lock(tiledMutex);
    for (Tiled& slot : tiled) {
        if (mappedAll && slot.base == nullptr) {
            slot = Tiled{base, length};
            return base;
        }
    }
    munmap(base, length);
    return nullptr;
}

bool unmapTiled(void* memory) {
    std::lock_guard<std::mutex> lock(tiledMutex);
    for (Tiled& slot : tiled) {
        if (slot.base == memory && memory != nullptr) {
            munmap(slot.base, slot.length);
            slot = Tiled{};
            return true;
        }
    }
    return false;
}

}  // namespace

void* operator new(std::size_t size) {
    void* memory = size >= kTiledFrom ? mapTiled(size) : std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
namespace {
void release(void* memory) {
    if (!unmapTiled(memory)) std::free(memory);
}
}  // namespace
void operator delete(void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }

namespace {

using namespace quenvar_test;
using display::DISPLAY_DATA;
using display::DISPLAY_RET;
using display::DisplayOutInfo;
using display::LightState;

#if defined(__SANITIZE_THREAD__)
constexpr const char* kSkipReason =
        "ThreadSanitizer would shadow every byte of these containers, tiled or not";
#else
constexpr const char* kSkipReason = nullptr;
#endif

// The first lengths past an int32 whose low 32 bits are a valid length of their own.
constexpr uint64_t kTextLength = (uint64_t{1} << 32) + 5;
constexpr uint64_t kArrayLength = (uint64_t{1} << 32) - 1;

class SizeLimit : public ::testing::Test {
protected:
    void SetUp() override {
        if (kSkipReason != nullptr) GTEST_SKIP() << kSkipReason;
        if (sizeof(size_t) < sizeof(uint64_t)) GTEST_SKIP() << "no such lengths at 32 bits";
        if (text() == nullptr) GTEST_SKIP() << "no room for a 4 GiB text in the address space";
    }

    // Each made once, on first use (filling them is what costs), and moved in and back out by
    // the tests; null when the address space cannot take them.
    static std::string* text() {
        static std::string* const made = makeOrNull<std::string>(kTextLength, 'x');
        return made;
    }
    static std::vector<int32_t>* values() {
        static std::vector<int32_t>* const made =
                makeOrNull<std::vector<int32_t>>(kArrayLength, 7);
        return made;
    }
    static std::string& longText() { return *text(); }
    static std::vector<int32_t>& longValues() { return *values(); }

private:
    template <typename T, typename Value>
    static T* makeOrNull(uint64_t length, Value value) {
        try {
            return new T(static_cast<size_t>(length), value);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
};

#define SKIP_WITHOUT_LONG_VALUES()                                                          \
    if (values() == nullptr) GTEST_SKIP() << "no room for a 16 GiB array in the address space"

TEST_F(SizeLimit, RecordsRefuseBeforeWritingAnything) {
    SKIP_WITHOUT_LONG_VALUES();
    // What the parcel holds afterwards: the marker, if any; no size item, no field cut short.
    struct Case {
        const char* name;
        std::function<binder_status_t(AParcel*)> write;
        const char* written = "";
    };
    const Case cases[] = {
            {"DISPLAY_DATA text",
             [](AParcel* parcel) {
                 DISPLAY_DATA record{3, std::move(longText())};
                 binder_status_t status = record.writeToParcel(parcel);
                 longText() = std::move(record.text);
                 return status;
             }},
            {"DisplayOutInfo text",
             [](AParcel* parcel) {
                 DisplayOutInfo record{3, std::move(longText())};
                 binder_status_t status = record.writeToParcel(parcel);
                 longText() = std::move(record.text);
                 return status;
             }},
            {"LightState values",
             [](AParcel* parcel) {
                 LightState state{.value0 = 3, .values = std::move(longValues())};
                 binder_status_t status = state.writeToParcel(parcel);
                 longValues() = std::move(state.values);
                 return status;
             }},
            {"LightState values behind its marker",
             [](AParcel* parcel) {
                 LightState state{.value0 = 3, .values = std::move(longValues())};
                 binder_status_t status = ndk::AParcel_writeData(parcel, state);
                 longValues() = std::move(state.values);
                 return status;
             },
             "00000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel = newParcel();
        const binder_status_t status = c.write(parcel.get());
        EXPECT_EQ(status, STATUS_BAD_VALUE);
        EXPECT_EQ(hexOf(parcel.get()), c.written);
    }
    EXPECT_EQ(longText().size(), kTextLength);
    EXPECT_EQ(longValues().size(), kArrayLength);
}

// Through the proxy nothing reaches the service: the call fails before its transaction.
TEST_F(SizeLimit, ProxySendsNothing) {
    SKIP_WITHOUT_LONG_VALUES();
    ScriptedPeer peer;
    peer.answer(repliesOk(DisplayOutInfo{1, "sent"}));
    auto proxy = peer.newProxy();

    DISPLAY_DATA data{3, std::move(longText())};
    DisplayOutInfo info{-7, "untouched"};
    ndk::ScopedAStatus status = proxy->DisplayUniversal(1, data, &info);
    longText() = std::move(data.text);
    EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED) << describe(status);
    EXPECT_EQ(status.getStatus(), STATUS_BAD_VALUE) << describe(status);
    EXPECT_EQ(printValue(info), printValue(DisplayOutInfo{-7, "untouched"}));

    std::vector<LightState> states(2);
    states[1].values = std::move(longValues());
    DISPLAY_RET result = static_cast<DISPLAY_RET>(-7);
    status = proxy->KXsetLight(static_cast<display::KXType>(1), states, &result);
    longValues() = std::move(states[1].values);
    EXPECT_EQ(status.getStatus(), STATUS_BAD_VALUE) << describe(status);
    EXPECT_EQ(static_cast<int32_t>(result), -7);

    EXPECT_EQ(peer.transactionCount(), 0u);
}

// A service whose result text is too long: the dispatcher cannot write the reply, so the call
// fails instead of delivering the text's first 5 bytes.
class LongTextService : public ForwardingDisplay<LongTextService> {
public:
    explicit LongTextService(const std::string* text) : mText(text) {}

    template <auto Method, typename R, typename... In>
    ndk::ScopedAStatus serve(R* result, const In&...) {
        if constexpr (std::is_same_v<R, DisplayOutInfo>) *result = DisplayOutInfo{3, *mText};
        return ndk::ScopedAStatus::ok();
    }

private:
    const std::string* mText;
};

TEST_F(SizeLimit, ServiceReplyFailsTheCall) {
    auto service = ndk::SharedRefBase::make<LongTextService>(&longText());
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(service->asBinder().get()));
    std::shared_ptr<display::IDisplay> proxy = display::IDisplay::fromBinder(remote);
    ASSERT_NE(proxy, nullptr);

    DisplayOutInfo info{-7, "untouched"};
    const ndk::ScopedAStatus status = proxy->displayGetInfo(1, &info);
    EXPECT_EQ(status.getStatus(), STATUS_BAD_VALUE) << describe(status);
    EXPECT_EQ(printValue(info), printValue(DisplayOutInfo{-7, "untouched"}));
}

}  // namespace
