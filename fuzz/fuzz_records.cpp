// Arbitrary bytes read as one record: DISPLAY_DATA, DisplayOutInfo, LightState or a LightState
// array (as KXsetLight's request carries it). A record that reads must write back a frame that
// reads again into the same record and ends where the reader stops.
//
// Input: [kind] [start word] [parcel data...]. Kind modulo 4: DISPLAY_DATA, DisplayOutInfo,
// LightState, LightState array. Start word modulo 4: the read starts that many int32 into the
// data (past its end, for short data).
#include <android/binder_parcel_utils.h>

#include "fuzz_display.h"

using namespace ::quenvar_fuzz;

namespace {

binder_status_t readRecord(const AParcel* parcel, auto* record) {
    return record->readFromParcel(parcel);
}
binder_status_t writeRecord(AParcel* parcel, const auto& record) {
    return record.writeToParcel(parcel);
}

binder_status_t readRecord(const AParcel* parcel, std::vector<LightState>* states) {
    return AParcel_readParcelableArray(parcel, states,
                                       ::ndk::AParcel_stdVectorExternalAllocator<LightState>,
                                       ::ndk::AParcel_readStdVectorParcelableElement<LightState>);
}
binder_status_t writeRecord(AParcel* parcel, const std::vector<LightState>& states) {
    return AParcel_writeParcelableArray(parcel, &states, static_cast<int32_t>(states.size()),
                                        ::ndk::AParcel_writeStdVectorParcelableElement<LightState>);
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
            return roundTrip<std::vector<LightState>>(data, size, start), 0;
    }
}
