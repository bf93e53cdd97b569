// Arbitrary bytes read as a parcel of typed items chosen by the input (fuzz_parcel.h has the
// layout). Every allocator checks that its count fits in the bytes that remain; a read fails only
// with a status of malformed input; what was read writes back into a fresh parcel and reads again
// into the same values, ending where the written data ends; a copy made by AParcel_appendFrom
// reads the same; and binders, parcels and descriptors are back at their counts afterwards.
#include <android/binder_ibinder.h>
#include <hostbinder/test_hooks.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "../tests/open_descriptors.h"
#include "fuzz_parcel.h"

using namespace ::quenvar_fuzz_parcel;

namespace {

constexpr size_t kMaxProgram = 32;
// A parcel refuses to hold more; a longer read is written back only in part.
constexpr size_t kMaxDescriptors = 64;
// Bounds the descriptors one input can make a read hand out.
constexpr size_t kMaxInput = 4096;


// What the tables hold before the data: three distinct files and three binders, made once so
// that they are not counted as left behind.
struct Tables {
    std::array<int, 3> files{};
    std::array<AIBinder*, 3> binders{};

    Tables() {
        int ends[2];
        require(::pipe2(ends, O_CLOEXEC) == 0, "pipe");
        files = {ends[0], ends[1], ::open("/dev/null", O_RDONLY | O_CLOEXEC)};
        require(files[2] >= 0, "/dev/null");
        static AIBinder_Class* const clazz = AIBinder_Class_define(
                "fuzz.parcel.Table", [](void* args) { return args; }, [](void*) {},
                [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                    return STATUS_UNKNOWN_TRANSACTION;
                });
        for (AIBinder*& binder : binders) {
            binder = AIBinder_new(clazz, nullptr);
            require(binder != nullptr, "table binder");
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

class NothingLeft {
public:
    NothingLeft()
        : mBinders(ABinderHost_liveBinderCount()),
          mParcels(ABinderHost_liveParcelCount()),
          mFds(quenvar_test::openDescriptors()) {}
    ~NothingLeft() {
        require(ABinderHost_liveBinderCount() == mBinders, "binders left alive");
        require(ABinderHost_liveParcelCount() == mParcels, "parcels left alive");
        require(quenvar_test::openDescriptors() == mFds, "descriptors left open");
    }
    NothingLeft(const NothingLeft&) = delete;
    NothingLeft& operator=(const NothingLeft&) = delete;

private:
    int64_t mBinders;
    int64_t mParcels;
    int mFds;
};

bool malformedInputStatus(binder_status_t status) {
    return status == STATUS_NOT_ENOUGH_DATA || status == STATUS_BAD_VALUE ||
           status == STATUS_UNEXPECTED_NULL;
}

struct Reading {
    std::vector<std::unique_ptr<Item>> items;  // those read, in order
    binder_status_t failure = STATUS_OK;        // the first read that failed, if any
};

Reading readAll(const AParcel* parcel, const std::vector<const Item*>& program) {
    Reading reading;
    for (const Item* kind : program) {
        std::unique_ptr<Item> item = kind->fresh();
        binder_status_t status = item->read(parcel);
        if (status != STATUS_OK) {
            require(malformedInputStatus(status), "a read failed with a status of no malformed input");
            reading.failure = status;
            break;
        }
        reading.items.push_back(std::move(item));
    }
    return reading;
}

bool sameReading(const Reading& a, const Reading& b) {
    if (a.failure != b.failure || a.items.size() != b.items.size()) return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
        if (!a.items[i]->same(*b.items[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::unique_ptr<Item>> kinds = allKinds();
    const Tables& table = tables();
    if (size < 2 || size > kMaxInput) return 0;
    const uint8_t control = data[0];
    const size_t length = data[1] % kMaxProgram;
    if (size < 2 + length) return 0;
    std::vector<const Item*> program;
    for (size_t i = 0; i < length; ++i) program.push_back(kinds[data[2 + i] % kinds.size()].get());
    data += 2 + length;
    size -= 2 + length;

    NothingLeft nothingLeft;
    ::ndk::ScopedAParcel parcel(AParcel_create());
    for (unsigned i = 0; i < (control & 7u); ++i) {
        require(AParcel_writeParcelFileDescriptor(parcel.get(), table.files[i % 3]) == STATUS_OK,
                "table descriptor");
    }
    for (unsigned i = 0; i < ((control >> 3) & 3u); ++i) {
        require(AParcel_writeStrongBinder(parcel.get(), table.binders[i]) == STATUS_OK,
                "table binder");
    }
    const int32_t start = AParcel_getDataPosition(parcel.get());
    if (size > 0) require(AParcel_unmarshal(parcel.get(), data, size) == STATUS_OK, "unmarshal");
    AParcel_setDataPosition(parcel.get(), start);

    const Reading first = readAll(parcel.get(), program);

    if ((control & 0x20) != 0) {
        ::ndk::ScopedAParcel copy(AParcel_create());
        require(AParcel_appendFrom(parcel.get(), copy.get(), 0, AParcel_getDataSize(parcel.get())) ==
                        STATUS_OK,
                "a whole parcel does not append");
        AParcel_setDataPosition(copy.get(), start);
        require(sameReading(first, readAll(copy.get(), program)),
                "an appended copy reads differently");
    }

    // Written back: every value read must write, and read again into the same.
    size_t descriptors = 0;
    std::vector<const Item*> written;
    ::ndk::ScopedAParcel out(AParcel_create());
    for (const auto& item : first.items) {
        descriptors += item->descriptors();
        if (descriptors > kMaxDescriptors) break;
        require(item->write(out.get()) == STATUS_OK, "a value read does not write back");
        written.push_back(item.get());
    }
    AParcel_setDataPosition(out.get(), 0);
    Reading again = readAll(out.get(), written);
    require(again.failure == STATUS_OK, "a value written does not read back");
    for (size_t i = 0; i < written.size(); ++i) {
        require(written[i]->same(*again.items[i]), "a value written reads back different");
    }
    require(AParcel_getDataPosition(out.get()) == AParcel_getDataSize(out.get()),
            "the read back stops short of the written data");
    return 0;
}
