// Arbitrary bytes read as one record: DISPLAY_DATA, DisplayOutInfo, LightState or a LightState
// array (as KXsetLight's request carries it). A record that reads must write back a frame that
// reads again into the same record and ends where the reader stops. A LightState array is read
// and written as the library does, a word at a time where it can, and must give exactly what the
// platform's element-wise reading and writing give: status, elements, position and bytes.
//
// Input: [kind] [start word] [parcel data...]. Kind modulo 4: DISPLAY_DATA, DisplayOutInfo,
// LightState, LightState array. Start word modulo 4: the read starts that many int32 into the
// data (past its end, for short data).
#include <android/binder_parcel_utils.h>

#include <tuple>
#include <utility>
#include <vector>

#include "LightStateArray.h"
#include "fuzz_display.h"

using namespace ::quenvar_fuzz;

namespace {

binder_status_t readRecord(const AParcel* parcel, auto* record) {
    return record->readFromParcel(parcel);
}
binder_status_t writeRecord(AParcel* parcel, const auto& record) {
    return record.writeToParcel(parcel);
}

namespace lights = ::aidl::vendor::zarvo::hardware::quenvar::light_state_array;

binder_status_t readRecord(const AParcel* parcel, std::vector<LightState>* states) {
    return lights::read(parcel, states);
}
binder_status_t writeRecord(AParcel* parcel, const std::vector<LightState>& states) {
    return lights::write(parcel, states);
}

// Elements a vector held before a read, which a read in place may keep in part.
const std::vector<LightState>& heldLights() {
    static const std::vector<LightState> held = {LightState{-1, {-2, -3}, -4, -5, -6},
                                                 LightState{}, LightState{7, {}, 8, 9, 10}};
    return held;
}

void readersAgree(const uint8_t* data, size_t size, int32_t start) {
    ::ndk::ScopedAParcel parcel = parcelOf(data, size);
    auto readWith = [&](auto read, std::vector<LightState> into) {
        AParcel_setDataPosition(parcel.get(), start);
        const binder_status_t status = read(parcel.get(), &into);
        return std::make_tuple(status, std::move(into), AParcel_getDataPosition(parcel.get()));
    };
    check(readWith(lights::read, heldLights()) == readWith(lights::readEach, heldLights()),
          "the array read in place differs from the element-wise reading");
    check(readWith(lights::readAsFresh, heldLights()) == readWith(lights::readEach, {}),
          "the array read into lent memory differs from the element-wise reading");

    std::vector<LightState> read;
    AParcel_setDataPosition(parcel.get(), start);
    if (lights::read(parcel.get(), &read) != STATUS_OK) return;
    ::ndk::ScopedAParcel words(AParcel_create());
    ::ndk::ScopedAParcel each(AParcel_create());
    check(lights::write(words.get(), read) == STATUS_OK &&
                  lights::writeEach(each.get(), read) == STATUS_OK,
          "an array read cannot be written");
    const int32_t bytes = AParcel_getDataSize(words.get());
    std::vector<uint8_t> a(static_cast<size_t>(bytes)), b(static_cast<size_t>(bytes));
    check(bytes == AParcel_getDataSize(each.get()) &&
                  AParcel_marshal(words.get(), a.data(), 0, a.size()) == STATUS_OK &&
                  AParcel_marshal(each.get(), b.data(), 0, b.size()) == STATUS_OK && a == b,
          "the array written whole differs from the element-wise writing");
}

template <typename Record>
void roundTrip(const uint8_t* data, size_t size, int32_t start) {
    Record record{};
    {
        ::ndk::ScopedAParcel parcel = parcelOf(data, size);
        AParcel_setDataPosition(parcel.get(), start);
        if (readRecord(parcel.get(), &record) != STATUS_OK) return;
    }
    ::ndk::ScopedAParcel written(AParcel_create());
    check(writeRecord(written.get(), record) == STATUS_OK, "a record read cannot be written");
    AParcel_setDataPosition(written.get(), 0);
    Record again{};
    check(readRecord(written.get(), &again) == STATUS_OK, "a written record does not read back");
    check(again == record, "a written record reads back different");
    check(AParcel_getDataPosition(written.get()) == AParcel_getDataSize(written.get()),
          "the read back stops short of the written frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t kind = data[0] & 3;
    const int32_t start = (data[1] & 3) * 4;
    data += 2;
    size -= 2;
    NothingLeft nothingLeft;
    switch (kind) {
        case 0:
            return roundTrip<DISPLAY_DATA>(data, size, start), 0;
        case 1:
            return roundTrip<DisplayOutInfo>(data, size, start), 0;
        case 2:
            return roundTrip<LightState>(data, size, start), 0;
        default:
            readersAgree(data, size, start);
            return roundTrip<std::vector<LightState>>(data, size, start), 0;
    }
}
