// The display interface library: identity and default-implementation slot, the records and
// their frame, the binder class, the service dispatcher, the client proxy, lookup and transfer.
// The stock fallback is in IDisplayDefault.cpp.

#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>

#include "KeptValues.h"
#include "LightStateArray.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace aidl::vendor::zarvo::hardware::quenvar {

using ::ndk::ScopedAStatus;
using ::ndk::SpAIBinder;

// ---------------------------------------------------------------------------------------------
// Wire forms of the operations' types. Every int32 and enumeration is one int32; a single record
// is the non-null marker and its frame; the light array is a parcelable array of marked frames.
namespace {
namespace wire {

// Texts and arrays give their length to the platform as an int32. A longer one cannot travel:
// cut to 32 bits, its length would announce a different, shorter value (or a null one) that is
// then sent as if nothing had happened, so it is refused before anything is written.
template <typename Container>
bool fits(const Container& values) {
    return values.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
}
bool fits(int32_t) { return true; }

binder_status_t write(AParcel* parcel, int32_t value) { return AParcel_writeInt32(parcel, value); }

template <typename E>
    requires std::is_enum_v<E>
binder_status_t write(AParcel* parcel, E value) {
    return AParcel_writeInt32(parcel, static_cast<int32_t>(value));
}

binder_status_t write(AParcel* parcel, const std::string& text) {
    if (!fits(text)) return STATUS_BAD_VALUE;
    return AParcel_writeString(parcel, text.data(), static_cast<int32_t>(text.size()));
}

binder_status_t write(AParcel* parcel, const std::vector<int32_t>& values) {
    if (!fits(values)) return STATUS_BAD_VALUE;
    return AParcel_writeInt32Array(parcel, values.data(), static_cast<int32_t>(values.size()));
}

binder_status_t write(AParcel* parcel, const DISPLAY_DATA& record) {
    return ::ndk::AParcel_writeData(parcel, record);
}

binder_status_t write(AParcel* parcel, const DisplayOutInfo& record) {
    return ::ndk::AParcel_writeData(parcel, record);
}

binder_status_t write(AParcel* parcel, const std::vector<LightState>& states) {
    return light_state_array::write(parcel, states);
}

binder_status_t read(const AParcel* parcel, int32_t* value) {
    return AParcel_readInt32(parcel, value);
}

// Values that match no enumerator are kept: the two ends may know different enumerators.
template <typename E>
    requires std::is_enum_v<E>
binder_status_t read(const AParcel* parcel, E* value) {
    int32_t raw = 0;
    binder_status_t status = AParcel_readInt32(parcel, &raw);
    if (status == STATUS_OK) *value = static_cast<E>(raw);
    return status;
}

binder_status_t read(const AParcel* parcel, std::string* text) {
    return AParcel_readString(parcel, text, ::ndk::AParcel_stdStringAllocator);
}

binder_status_t read(const AParcel* parcel, std::vector<int32_t>* values) {
    return AParcel_readInt32Array(parcel, values, ::ndk::AParcel_stdVectorAllocator<int32_t>);
}

binder_status_t read(const AParcel* parcel, DisplayOutInfo* record) {
    return ::ndk::AParcel_readData(parcel, record);
}

using kept::KeptValues;

// KXsetLight's light arrays.
constinit KeptValues<std::vector<LightState>, 4, 128 * 1024> gKeptLightArrays;
// DisplayUniversal's texts, up to the longest a transaction carries at the default limit: those
// are the ones whose allocation and zero fill cost as much as their copy.
constinit KeptValues<std::string, 2, 1024 * 1024> gKeptTexts;

class KeptLightArray {
public:
    KeptLightArray() : mArray(gKeptLightArrays.take()) {}
    ~KeptLightArray() { gKeptLightArrays.give(mArray); }
    KeptLightArray(const KeptLightArray&) = delete;
    KeptLightArray& operator=(const KeptLightArray&) = delete;

    // What the operation is given.
    operator const std::vector<LightState>&() const { return *mArray; }
    std::vector<LightState>* get() { return mArray; }

private:
    std::vector<LightState>* mArray;
};

binder_status_t read(const AParcel* parcel, KeptLightArray* states) {
    return light_state_array::readAsFresh(parcel, states->get());
}

// A fresh DISPLAY_DATA whose text holds a kept one, with its memory and its length: a text read
// over it resizes it without a zero fill when it is no longer than the last one, and without an
// allocation when it fits. Its read (with the records) empties the text when the frame does not
// reach it, as a fresh record's would be.
class KeptTextRecord {
public:
    KeptTextRecord() : mText(gKeptTexts.take()) { mRecord.text.swap(*mText); }
    ~KeptTextRecord() {
        mRecord.text.swap(*mText);
        gKeptTexts.give(mText);
    }
    KeptTextRecord(const KeptTextRecord&) = delete;
    KeptTextRecord& operator=(const KeptTextRecord&) = delete;

    operator const DISPLAY_DATA&() const { return mRecord; }
    DISPLAY_DATA* get() { return &mRecord; }

private:
    std::string* mText;
    DISPLAY_DATA mRecord;
};

binder_status_t read(const AParcel* parcel, KeptTextRecord* record);

// What the dispatcher reads an input of type T into.
template <typename T>
struct Held {
    using Type = T;
};
template <>
struct Held<std::vector<LightState>> {
    using Type = KeptLightArray;
};
template <>
struct Held<DISPLAY_DATA> {
    using Type = KeptTextRecord;
};

// The bytes a value takes on the wire, when they are known before it is written: an int32 or
// enumeration is one word, an int32 array its count and one word per element. -1 for a text,
// whose encoding is the platform's own.
constexpr int64_t sizeOf(int32_t) { return 4; }
template <typename E>
    requires std::is_enum_v<E>
constexpr int64_t sizeOf(E) {
    return 4;
}
int64_t sizeOf(const std::vector<int32_t>& values) {
    return 4 + 4 * static_cast<int64_t>(values.size());
}
int64_t sizeOf(const std::string&) { return -1; }

// What a frame writer takes a value's wire size to be before it is written: sizeOf() where that is
// known; for a text, its size in the UTF-8 form (a length word, the bytes and their terminator
// padded to a word), which a platform carrying another form makes wrong, and only the writer's
// check afterwards tells.
template <typename T>
int64_t expectedSizeOf(const T& value) {
    return sizeOf(value);
}
int64_t expectedSizeOf(const std::string& text) {
    return 4 + ((static_cast<int64_t>(text.size()) + 1 + 3) & ~int64_t{3});
}

// Writes the values in order; the first failure ends the sequence.
template <typename... T>
binder_status_t writeAll([[maybe_unused]] AParcel* parcel, const T&... values) {
    binder_status_t status = STATUS_OK;
    (void)((((status = write(parcel, values)) == STATUS_OK) && ...));
    return status;
}

template <typename... T>
binder_status_t readAll([[maybe_unused]] const AParcel* parcel, T*... values) {
    binder_status_t status = STATUS_OK;
    (void)((((status = read(parcel, values)) == STATUS_OK) && ...));
    return status;
}

}  // namespace wire
}  // namespace

// ---------------------------------------------------------------------------------------------
// The parcelable frame: int32 size (the whole frame in bytes, itself included), then the fields.
// A reader tests before each field whether the frame still reaches it, so a shorter frame leaves
// later fields untouched and a longer one is skipped by the final jump to its end.
namespace {
namespace frame {

template <typename... Field>
binder_status_t write(AParcel* parcel, const Field&... fields) {
    // Checked before the size word: a record that cannot travel leaves no partial frame.
    if (!(wire::fits(fields) && ...)) return STATUS_BAD_VALUE;
    // Texts are the one field whose size the expectation may miss.
    constexpr bool allKnown = !(... || std::is_same_v<Field, std::string>);
    const int64_t expected = (int64_t{4} + ... + wire::expectedSizeOf(fields));
    // Past int32 the size word cannot hold the size: a placeholder, which the field writes then
    // refuse to go beyond anyway.
    const int32_t sizeWord =
            expected <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(expected) : 0;
    // A frame whose size is known needs no position but where a failed field leaves the parcel;
    // any other is measured once its fields are written.
    const int32_t start = allKnown ? 0 : AParcel_getDataPosition(parcel);
    binder_status_t status = AParcel_writeInt32(parcel, sizeWord);
    if (status != STATUS_OK) return status;
    int64_t written = 4;
    (void)(((status = wire::write(parcel, fields)) == STATUS_OK &&
            ((written += wire::expectedSizeOf(fields)), true)) &&
           ...);
    if (status != STATUS_OK) {
        // A failed write leaves the placeholder 0 in the size word, whichever way it was
        // written. In place over written data: these three calls cannot fail.
        const int32_t failedAt = AParcel_getDataPosition(parcel);
        AParcel_setDataPosition(parcel,
                                allKnown ? static_cast<int32_t>(failedAt - written) : start);
        AParcel_writeInt32(parcel, 0);
        AParcel_setDataPosition(parcel, failedAt);
        return status;
    }
    if constexpr (!allKnown) {
        // The size as the platform wrote it. Most often it is the expected one, and the size word
        // already holds it; otherwise it is overwritten in place, where these three calls cannot
        // fail.
        const int32_t end = AParcel_getDataPosition(parcel);
        if (int64_t{end} - start != expected) {
            AParcel_setDataPosition(parcel, start);
            AParcel_writeInt32(parcel, end - start);
            AParcel_setDataPosition(parcel, end);
        }
    }
    return STATUS_OK;
}

// With kCounts, *reached is how many fields the frame reached, read or failed; the rest it left
// untouched.
template <bool kCounts, typename... Field>
binder_status_t readCounting(const AParcel* parcel, [[maybe_unused]] int* reached,
                             Field*... fields) {
    const int32_t start = AParcel_getDataPosition(parcel);
    int32_t size = 0;
    binder_status_t status = AParcel_readInt32(parcel, &size);
    if (status != STATUS_OK) return status;
    if (size < 4) return STATUS_BAD_VALUE;
    if (start > std::numeric_limits<int32_t>::max() - size) return STATUS_BAD_VALUE;

    bool frameEnded = false;
    // Where the next field starts: known after a field of known size, asked after any other.
    int64_t position = int64_t{start} + 4;
    bool known = true;
    auto readField = [&](auto* field) {
        const int64_t at = known ? position : AParcel_getDataPosition(parcel);
        if (at - start >= size) {
            frameEnded = true;
            return true;
        }
        if constexpr (kCounts) ++*reached;
        status = wire::read(parcel, field);
        const int64_t taken = wire::sizeOf(*field);
        known = taken >= 0;
        position = at + taken;
        return status == STATUS_OK;
    };
    const bool allRead = ((frameEnded || readField(fields)) && ...);
    if (!allRead) return status;
    // A frame whose fields this reader knows, all of known size, ends where the last one did:
    // the parcel is already there and a call to move it would be the record's costliest.
    if (!frameEnded && known && position == int64_t{start} + size) return STATUS_OK;
    AParcel_setDataPosition(parcel, start + size);
    return STATUS_OK;
}

template <typename... Field>
binder_status_t read(const AParcel* parcel, Field*... fields) {
    return readCounting<false>(parcel, nullptr, fields...);
}

}  // namespace frame
}  // namespace

// ---------------------------------------------------------------------------------------------
// Records.

namespace {
void printField(std::ostream& out, int32_t value) { out << value; }
void printField(std::ostream& out, const std::string& text) { out << '"' << text << '"'; }
void printField(std::ostream& out, const std::vector<int32_t>& values) {
    out << '[';
    for (size_t i = 0; i < values.size(); ++i) out << (i == 0 ? "" : ", ") << values[i];
    out << ']';
}

// Prints "Name{a: 1, b: "x"}" from alternating field names and values.
template <typename... T>
std::string printRecord(const char* type, const std::pair<const char*, const T&>&... fields) {
    std::ostringstream out;
    out << type << '{';
    const char* separator = "";
    ((out << separator << fields.first << ": ", printField(out, fields.second), separator = ", "),
     ...);
    out << '}';
    return out.str();
}

template <typename T>
std::pair<const char*, const T&> field(const char* name, const T& value) {
    return {name, value};
}
}  // namespace

const char* DISPLAY_DATA::descriptor = "vendor.zarvo.hardware.quenvar.DISPLAY_DATA";

namespace {
// The text is the second of the record's fields: a frame that reached fewer did not reach it.
constexpr int kFieldsToText = 2;
template <bool kCounts>
binder_status_t readFields(const AParcel* parcel, DISPLAY_DATA* record, int* reached) {
    return frame::readCounting<kCounts>(parcel, reached, &record->value, &record->text);
}
}  // namespace

binder_status_t DISPLAY_DATA::readFromParcel(const AParcel* parcel) {
    return readFields<false>(parcel, this, nullptr);
}

namespace {
namespace wire {
binder_status_t read(const AParcel* parcel, KeptTextRecord* record) {
    // Read as a parcelable is, behind its marker, but into a record that may hold a text already.
    struct AsFresh {
        DISPLAY_DATA* record;
        binder_status_t readFromParcel(const AParcel* from) const {
            int reached = 0;
            const binder_status_t status = readFields<true>(from, record, &reached);
            if (reached < kFieldsToText) record->text.clear();
            return status;
        }
    };
    AsFresh target{record->get()};
    return ::ndk::AParcel_readParcelable(parcel, &target);
}
}  // namespace wire
}  // namespace

binder_status_t DISPLAY_DATA::writeToParcel(AParcel* parcel) const {
    return frame::write(parcel, value, text);
}

std::string DISPLAY_DATA::toString() const {
    return printRecord("DISPLAY_DATA", field("value", value), field("text", text));
}

const char* DisplayOutInfo::descriptor = "vendor.zarvo.hardware.quenvar.DisplayOutInfo";

binder_status_t DisplayOutInfo::readFromParcel(const AParcel* parcel) {
    return frame::read(parcel, &value, &text);
}

binder_status_t DisplayOutInfo::writeToParcel(AParcel* parcel) const {
    return frame::write(parcel, value, text);
}

std::string DisplayOutInfo::toString() const {
    return printRecord("DisplayOutInfo", field("value", value), field("text", text));
}

const char* LightState::descriptor = "vendor.zarvo.hardware.quenvar.LightState";

binder_status_t LightState::readFromParcel(const AParcel* parcel) {
    return frame::read(parcel, &value0, &values, &value1, &value2, &value3);
}

binder_status_t LightState::writeToParcel(AParcel* parcel) const {
    return frame::write(parcel, value0, values, value1, value2, value3);
}

std::string LightState::toString() const {
    return printRecord("LightState", field("value0", value0), field("values", values),
                       field("value1", value1), field("value2", value2), field("value3", value3));
}

// ---------------------------------------------------------------------------------------------
// Operation signatures: an operation's member function type gives its inputs, in wire order, and
// its result.

namespace {

template <typename Method>
struct Signature;

template <typename... Args>
struct Signature<ScopedAStatus (IDisplay::*)(Args...)> {
    using Arguments = std::tuple<std::remove_cvref_t<Args>...>;
    static constexpr size_t kInputCount = sizeof...(Args) - 1;
    using ResultPointer = std::tuple_element_t<kInputCount, Arguments>;
    using Result = std::remove_pointer_t<ResultPointer>;

    template <size_t... I>
    static std::tuple<typename wire::Held<std::tuple_element_t<I, Arguments>>::Type...> inputsOf(
            std::index_sequence<I...>);
    // Every input held by value: what the dispatcher reads into before the call.
    using Inputs = decltype(inputsOf(std::make_index_sequence<kInputCount>()));
};

template <auto Method>
using SignatureOf = Signature<decltype(Method)>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Service side: the binder class and the dispatcher.

namespace {

[[gnu::always_inline]] inline binder_status_t writeReply(AParcel* reply, const ScopedAStatus& status,
                                                         const auto& result) {
    binder_status_t written = AParcel_writeStatusHeader(reply, status.get());
    if (written != STATUS_OK) return written;
    // An operation's failure travels in the header alone, whatever it left in its result.
    if (!status.isOk()) return STATUS_OK;
    return wire::write(reply, result);
}

template <auto Method>
binder_status_t serveOperation(IDisplay& service, const AParcel* request, AParcel* reply) {
    typename SignatureOf<Method>::Inputs inputs{};
    typename SignatureOf<Method>::Result result{};
    binder_status_t status =
            std::apply([&](auto&... input) { return wire::readAll(request, &input...); }, inputs);
    if (status != STATUS_OK) return status;
    ScopedAStatus outcome = std::apply(
            [&](const auto&... input) { return (service.*Method)(input..., &result); }, inputs);
    return writeReply(reply, outcome, result);
}

using OperationHandler = binder_status_t (*)(IDisplay&, const AParcel*, AParcel*);

template <size_t... I>
constexpr std::array<OperationHandler, sizeof...(I)> makeHandlers(std::index_sequence<I...>) {
    return {&serveOperation<DisplayOperation<I>::method>...};
}

constexpr auto kHandlers = makeHandlers(std::make_index_sequence<kDisplayOperationCount>());

binder_status_t dispatch(AIBinder* binder, transaction_code_t code, const AParcel* request,
                         AParcel* reply) {
    // Borrowed, not shared: the platform holds the binder until the call returns, and the
    // binder's user data holds the object for as long as the binder lives. A reference of our
    // own would cost two atomic operations on every call.
    auto* data = static_cast<::ndk::ICInterface::ICInterfaceData*>(AIBinder_getUserData(binder));
    ::ndk::ICInterface* object = data == nullptr ? nullptr : data->interface.get();

    if (code == kGetInterfaceVersionCode) {
        return writeReply(reply, ScopedAStatus::ok(), IDisplay::version);
    }
    if (code == kGetInterfaceHashCode) {
        const std::string hash = IDisplay::hash;
        return writeReply(reply, ScopedAStatus::ok(), hash);
    }
    const transaction_code_t index = code - FIRST_CALL_TRANSACTION;
    if (code < FIRST_CALL_TRANSACTION || index >= kHandlers.size()) {
        return STATUS_UNKNOWN_TRANSACTION;
    }
    // The platform dispatches only binders of this class, whose user data always holds the
    // object; should that ever fail, refuse the call rather than read or write anything.
    if (object == nullptr) return STATUS_UNEXPECTED_NULL;
    return kHandlers[index](static_cast<IDisplay&>(*object), request, reply);
}

// The platform calls this through a C function pointer, which no exception may cross: one thrown
// by the service's operation, or by an allocation on the way, fails the transaction instead.
binder_status_t _aidl_vendor_zarvo_hardware_quenvar_IDisplay_onTransact(AIBinder* binder,
                                                                       transaction_code_t code,
                                                                       const AParcel* request,
                                                                       AParcel* reply) noexcept {
    try {
        return dispatch(binder, code, request, reply);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    } catch (...) {
        return STATUS_UNKNOWN_ERROR;
    }
}

AIBinder_Class* defineDisplayClass() {
    AIBinder_Class* clazz = AIBinder_Class_define(
            IDisplay::descriptor, ::ndk::ICInterface::ICInterfaceData::onCreate,
            ::ndk::ICInterface::ICInterfaceData::onDestroy,
            _aidl_vendor_zarvo_hardware_quenvar_IDisplay_onTransact);
    if (clazz != nullptr) {
        AIBinder_Class_setOnDump(clazz, ::ndk::ICInterface::ICInterfaceData::onDump);
        AIBinder_Class_setHandleShellCommand(clazz,
                                             ::ndk::ICInterface::ICInterfaceData::handleShellCommand);
    }
    return clazz;
}

// Defined after IDisplay::hash (an inline variable of the header), so that it is built first;
// default_impl below is released before the hash at unload.
AIBinder_Class* const displayClass = defineDisplayClass();

}  // namespace

const char* IDisplay::descriptor = "vendor.zarvo.hardware.quenvar.IDisplay";
std::shared_ptr<IDisplay> IDisplay::default_impl;

IDisplay::IDisplay() {}
IDisplay::~IDisplay() {}

bool IDisplay::setDefaultImpl(const std::shared_ptr<IDisplay>& impl) {
    if (!impl) return false;
    default_impl = impl;
    return true;
}

const std::shared_ptr<IDisplay>& IDisplay::getDefaultImpl() { return default_impl; }

BnDisplay::BnDisplay() {}
BnDisplay::~BnDisplay() {}

SpAIBinder BnDisplay::createBinder() {
    AIBinder* binder = AIBinder_new(displayClass, static_cast<::ndk::ICInterface*>(this));
    AIBinder_markVintfStability(binder);
    return SpAIBinder(binder);
}

ScopedAStatus BnDisplay::getInterfaceVersion(int32_t* _aidl_return) {
    *_aidl_return = IDisplay::version;
    return ScopedAStatus::ok();
}

ScopedAStatus BnDisplay::getInterfaceHash(std::string* _aidl_return) {
    *_aidl_return = IDisplay::hash;
    return ScopedAStatus::ok();
}

// ---------------------------------------------------------------------------------------------
// Client side: every call is one two-way transaction.

namespace {

constexpr binder_flags_t kCallFlags = FLAG_PRIVATE_VENDOR;

// Who answered a call: the service (the only answer a cache may keep) or someone else.
enum class Answer { kService, kFallback, kFailure };

struct CallResult {
    ScopedAStatus status;
    Answer answer;
};

CallResult failed(binder_status_t code) {
    return {ScopedAStatus(AStatus_fromStatus(code)), Answer::kFailure};
}

// The parcels of one call, released on every path: reply first, then request.
struct CallParcels {
    AParcel* request = nullptr;
    AParcel* reply = nullptr;
    ~CallParcels() {
        AParcel_delete(reply);
        AParcel_delete(request);
    }
};

// The common procedure: prepare, write the inputs, transact, and on an OK status header read the
// result. `fallback` runs the same operation on the default implementation; it is taken only
// when the transaction itself reports an unknown code.
template <typename Result, typename Fallback, typename... Inputs>
CallResult transactCall(AIBinder* binder, transaction_code_t code, Result* result,
                        Fallback&& fallback, const Inputs&... inputs) {
    CallParcels parcels;
    binder_status_t status = AIBinder_prepareTransaction(binder, &parcels.request);
    if (status != STATUS_OK) return failed(status);
    status = wire::writeAll(parcels.request, inputs...);
    if (status != STATUS_OK) return failed(status);

    status = AIBinder_transact(binder, code, &parcels.request, &parcels.reply, kCallFlags);
    if (status == STATUS_UNKNOWN_TRANSACTION) {
        const std::shared_ptr<IDisplay>& defaultImpl = IDisplay::getDefaultImpl();
        if (defaultImpl) return {fallback(*defaultImpl), Answer::kFallback};
        return failed(status);
    }
    if (status != STATUS_OK) return failed(status);

    AStatus* header = nullptr;
    status = AParcel_readStatusHeader(parcels.reply, &header);
    ScopedAStatus serviceStatus(header);
    if (status != STATUS_OK) return failed(status);
    if (!serviceStatus.isOk()) return {std::move(serviceStatus), Answer::kService};

    status = wire::read(parcels.reply, result);
    if (status != STATUS_OK) return failed(status);
    // An OK header holds nothing but OK, so the status read is already the fresh OK status the
    // call returns: making another would cost an allocation on every successful call.
    return {std::move(serviceStatus), Answer::kService};
}

template <auto Method, typename... Args>
ScopedAStatus callOperation(AIBinder* binder, Args&&... args) {
    static_assert(std::is_same_v<std::tuple<std::remove_cvref_t<Args>...>,
                                 typename SignatureOf<Method>::Arguments>,
                  "arguments do not match the operation");
    constexpr size_t kInputs = SignatureOf<Method>::kInputCount;
    auto arguments = std::forward_as_tuple(args...);
    auto* result = std::get<kInputs>(arguments);
    auto fallback = [&](IDisplay& impl) { return (impl.*Method)(args...); };
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return transactCall(binder, kOperationCode<Method>, result, fallback,
                            std::get<I>(arguments)...)
                .status;
    }(std::make_index_sequence<kInputs>());
}

}  // namespace

BpDisplay::BpDisplay(const SpAIBinder& binder) : BpCInterface(binder), target(binder.get()) {}
BpDisplay::~BpDisplay() {}

ScopedAStatus BpDisplay::displayGetBrightness(int32_t* _aidl_return) {
    return callOperation<&IDisplay::displayGetBrightness>(target, _aidl_return);
}
ScopedAStatus BpDisplay::displayGetFps(int32_t in_query, DisplayOutInfo* _aidl_return) {
    return callOperation<&IDisplay::displayGetFps>(target, in_query, _aidl_return);
}
ScopedAStatus BpDisplay::displayGetFpsSequence(int32_t in_query, DisplayOutInfo* _aidl_return) {
    return callOperation<&IDisplay::displayGetFpsSequence>(target, in_query, _aidl_return);
}
ScopedAStatus BpDisplay::displayGetInfo(int32_t in_query, DisplayOutInfo* _aidl_return) {
    return callOperation<&IDisplay::displayGetInfo>(target, in_query, _aidl_return);
}
ScopedAStatus BpDisplay::displaySetAodBrightness(int32_t in_brightness, DISPLAY_RET* _aidl_return) {
    return callOperation<&IDisplay::displaySetAodBrightness>(target, in_brightness, _aidl_return);
}
ScopedAStatus BpDisplay::displaySetBrightness(int32_t in_brightness, DISPLAY_RET* _aidl_return) {
    return callOperation<&IDisplay::displaySetBrightness>(target, in_brightness, _aidl_return);
}
ScopedAStatus BpDisplay::displaySetFps(int32_t in_fps, DISPLAY_RET* _aidl_return) {
    return callOperation<&IDisplay::displaySetFps>(target, in_fps, _aidl_return);
}
ScopedAStatus BpDisplay::getDisplayPanelType(int32_t* _aidl_return) {
    return callOperation<&IDisplay::getDisplayPanelType>(target, _aidl_return);
}
ScopedAStatus BpDisplay::mftDisplayTest(DISPLAY_TEST_MODE in_mode, DISPLAY_TEST_ITEM in_item,
                                        DisplayOutInfo* _aidl_return) {
    return callOperation<&IDisplay::mftDisplayTest>(target, in_mode, in_item, _aidl_return);
}
ScopedAStatus BpDisplay::mftSetEndTimeOfAgeing(DISPLAY_RET* _aidl_return) {
    return callOperation<&IDisplay::mftSetEndTimeOfAgeing>(target, _aidl_return);
}
ScopedAStatus BpDisplay::setColortemperature(int32_t in_temperature, DISPLAY_RET* _aidl_return) {
    return callOperation<&IDisplay::setColortemperature>(target, in_temperature, _aidl_return);
}
ScopedAStatus BpDisplay::displayWriteToOeminfo(int32_t in_value, DISPLAY_RET* _aidl_return) {
    return callOperation<&IDisplay::displayWriteToOeminfo>(target, in_value, _aidl_return);
}
ScopedAStatus BpDisplay::displayWriteToOeminfoExt(int32_t in_entry, int32_t in_value,
                                                  DISPLAY_RET* _aidl_return) {
    return callOperation<&IDisplay::displayWriteToOeminfoExt>(target, in_entry, in_value,
                                                              _aidl_return);
}
ScopedAStatus BpDisplay::KXsetLightBrightness(int32_t in_brightness, DISPLAY_RET* _aidl_return) {
    return callOperation<&IDisplay::KXsetLightBrightness>(target, in_brightness, _aidl_return);
}
ScopedAStatus BpDisplay::KXsetLight(KXType in_type, const std::vector<LightState>& in_states,
                                    DISPLAY_RET* _aidl_return) {
    return callOperation<&IDisplay::KXsetLight>(target, in_type, in_states,
                                                _aidl_return);
}
ScopedAStatus BpDisplay::displaySetIdleMode(int32_t in_mode, DISPLAY_RET* _aidl_return) {
    return callOperation<&IDisplay::displaySetIdleMode>(target, in_mode, _aidl_return);
}
ScopedAStatus BpDisplay::displaySetSelfAdaptMinFps(int32_t in_fps, DISPLAY_RET* _aidl_return) {
    return callOperation<&IDisplay::displaySetSelfAdaptMinFps>(target, in_fps, _aidl_return);
}
ScopedAStatus BpDisplay::DisplayUniversal(int32_t in_command, const DISPLAY_DATA& in_data,
                                          DisplayOutInfo* _aidl_return) {
    return callOperation<&IDisplay::DisplayUniversal>(target, in_command, in_data,
                                                      _aidl_return);
}

ScopedAStatus BpDisplay::getInterfaceVersion(int32_t* _aidl_return) {
    const int32_t cached = cachedVersion.load(std::memory_order_relaxed);
    if (cached != -1) {
        *_aidl_return = cached;
        return ScopedAStatus(AStatus_fromStatus(STATUS_OK));
    }
    CallResult call = transactCall(
            target, kGetInterfaceVersionCode, _aidl_return,
            [&](IDisplay& impl) { return impl.getInterfaceVersion(_aidl_return); });
    if (call.answer == Answer::kService && AStatus_isOk(call.status.get())) {
        cachedVersion.store(*_aidl_return, std::memory_order_relaxed);
    }
    return std::move(call.status);
}

ScopedAStatus BpDisplay::getInterfaceHash(std::string* _aidl_return) {
    std::lock_guard<std::mutex> lock(cachedHashMutex);
    // Both copies between the cache and the caller's string may need memory. The caller's string
    // keeps its content when the copy out fails; when the copy in fails it already holds the
    // service's hash, but the call reports the failure and the cache stays empty.
    try {
        if (cachedHash != "-1") {
            *_aidl_return = cachedHash;
            return ScopedAStatus(AStatus_fromStatus(STATUS_OK));
        }
        CallResult call =
                transactCall(target, kGetInterfaceHashCode, _aidl_return,
                             [&](IDisplay& impl) { return impl.getInterfaceHash(_aidl_return); });
        if (call.answer == Answer::kService && AStatus_isOk(call.status.get())) {
            cachedHash = *_aidl_return;
        }
        return std::move(call.status);
    } catch (const std::bad_alloc&) {
        return ScopedAStatus(AStatus_fromStatus(STATUS_NO_MEMORY));
    }
}

// ---------------------------------------------------------------------------------------------
// Lookup and transfer.

namespace {
// fromBinder with the one failure it can meet told apart from "not this interface": a proxy that
// cannot be allocated.
binder_status_t lookUp(const SpAIBinder& binder, std::shared_ptr<IDisplay>* found) {
    found->reset();
    if (!AIBinder_associateClass(binder.get(), displayClass)) return STATUS_OK;
    std::shared_ptr<::ndk::ICInterface> local =
            ::ndk::ICInterface::ICInterfaceData::getInterface(binder.get());
    if (local != nullptr) {
        *found = std::static_pointer_cast<IDisplay>(std::move(local));
        return STATUS_OK;
    }
    try {
        *found = ::ndk::SharedRefBase::make<BpDisplay>(binder);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_OK;
}
}  // namespace

std::shared_ptr<IDisplay> IDisplay::fromBinder(const SpAIBinder& binder) {
    // No error path: a proxy that cannot be made is no interface, as for any other binder.
    std::shared_ptr<IDisplay> found;
    lookUp(binder, &found);
    return found;
}

binder_status_t IDisplay::writeToParcel(AParcel* parcel, const std::shared_ptr<IDisplay>& instance) {
    if (!instance) return AParcel_writeStrongBinder(parcel, nullptr);
    SpAIBinder binder = instance->asBinder();
    return AParcel_writeStrongBinder(parcel, binder.get());
}

binder_status_t IDisplay::readFromParcel(const AParcel* parcel,
                                         std::shared_ptr<IDisplay>* instance) {
    SpAIBinder binder;
    binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR());
    if (status != STATUS_OK) return status;
    // A binder of this interface whose proxy cannot be made is a failed read, not an empty one:
    // the destination keeps what it held, as for any other failure.
    std::shared_ptr<IDisplay> found;
    status = lookUp(binder, &found);
    if (status != STATUS_OK) return status;
    *instance = std::move(found);
    return STATUS_OK;
}

}  // namespace aidl::vendor::zarvo::hardware::quenvar

// The one instance of the service base's template that services built against this library use
// (BnDisplay.h declares it extern).
template class ::ndk::BnCInterface<::aidl::vendor::zarvo::hardware::quenvar::IDisplay>;
