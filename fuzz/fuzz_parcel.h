// The typed items fuzz_parcel reads, shared with the seed generator: every read function of the
// C API (scalars through the ndk:: helpers, which call them directly; arrays, strings and string
// arrays through allocators that check what they are asked for) and the ndk:: helpers' vectors,
// optionals, parcelables, binders and descriptors.
//
// Input: [control] [item count] [item kinds...] [parcel data...]
//   control bits 0-2: descriptors in the parcel's table before the data (0-7, of three files)
//   control bits 3-4: binders in its object table before the data (0-3, of three binders)
//   control bit 5:    the parcel is also copied whole with AParcel_appendFrom and read again
//   item count modulo 32; each kind modulo kKindCount
// The tables are filled by writing their items first; the data is read from where they end, so
// descriptor and binder items in it name table indices 0.. of the control's choosing.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>

#include <sys/stat.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace quenvar_fuzz_parcel {

inline void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

enum class Level : int8_t { kLow = 1, kHigh = 2 };
enum class Flags : int64_t { kNone = 0, kAll = -1 };

// A small record of the kind a listener interface carries.
struct Pair {
    int64_t id = 0;
    std::optional<std::string> label;
    std::vector<int32_t> values;

    binder_status_t writeToParcel(AParcel* parcel) const {
        binder_status_t status = ::ndk::AParcel_writeData(parcel, id);
        if (status == STATUS_OK) status = ::ndk::AParcel_writeData(parcel, label);
        if (status == STATUS_OK) status = ::ndk::AParcel_writeData(parcel, values);
        return status;
    }
    binder_status_t readFromParcel(const AParcel* parcel) {
        binder_status_t status = ::ndk::AParcel_readData(parcel, &id);
        if (status == STATUS_OK) status = ::ndk::AParcel_readData(parcel, &label);
        if (status == STATUS_OK) status = ::ndk::AParcel_readData(parcel, &values);
        return status;
    }
};

// --- values compared as the wire carries them ------------------------------------------------

// Floats by their bits, so that a NaN read back equals itself.
inline bool same(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }
inline bool same(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}
// Descriptors by the file they open: a read hands out a new descriptor number each time.
inline bool sameFile(int a, int b) {
    if (a < 0 || b < 0) return a < 0 && b < 0;
    struct stat sa {}, sb {};
    require(::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0, "a descriptor read is not open");
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
inline bool same(const ::ndk::ScopedFileDescriptor& a, const ::ndk::ScopedFileDescriptor& b) {
    return sameFile(a.get(), b.get());
}
inline bool same(const ::ndk::SpAIBinder& a, const ::ndk::SpAIBinder& b) { return a.get() == b.get(); }
inline bool same(const std::vector<bool>& a, const std::vector<bool>& b) { return a == b; }
template <typename T>
bool same(const T& a, const T& b);
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || same(*a, *b);
}
inline bool same(const Pair& a, const Pair& b) {
    return a.id == b.id && same(a.label, b.label) && same(a.values, b.values);
}
template <typename T>
bool same(const T& a, const T& b) {
    return a == b;
}

// --- the checks every allocator makes ----------------------------------------------------------

inline size_t remainingOf(const AParcel* parcel) {
    const int32_t size = AParcel_getDataSize(parcel);
    const int32_t position = AParcel_getDataPosition(parcel);
    return position >= size ? 0 : static_cast<size_t>(size - position);
}

// An allocator runs after its count is read: the count must fit in what remains.
inline void requireRoom(const AParcel* parcel, int32_t count, size_t elementBytes) {
    if (count < 0) {
        require(count == -1, "an allocator was asked for a negative count other than null");
        return;
    }
    require(static_cast<size_t>(count) <= remainingOf(parcel) / elementBytes,
            "an allocator was asked for more elements than the remaining bytes hold");
}

// A string allocator gets the bytes plus the terminator, which must all be there.
inline void requireStringRoom(const AParcel* parcel, int32_t length) {
    if (length < 0) {
        require(length == -1, "a string allocator was asked for a negative length other than null");
        return;
    }
    require(length >= 1 && static_cast<size_t>(length) <= remainingOf(parcel),
            "a string allocator was asked for more bytes than remain");
}

// --- items -------------------------------------------------------------------------------------

class Item {
public:
    virtual ~Item() = default;
    virtual binder_status_t read(const AParcel* parcel) = 0;
    virtual binder_status_t write(AParcel* parcel) const = 0;
    virtual bool same(const Item& other) const = 0;
    virtual std::unique_ptr<Item> fresh() const = 0;
    // Descriptors the value holds, against the per-parcel limit on writing them back.
    virtual size_t descriptors() const { return 0; }
    // For the seeds: a typical value of the kind (variant 0: null or empty where it can be),
    // written as an input's data would hold it.
    virtual binder_status_t writeSeed(AParcel* parcel, unsigned variant) = 0;
};

template <typename T>
T sample(unsigned variant);

template <typename T>
std::vector<T> sampleVector(unsigned variant) {
    std::vector<T> values;
    for (unsigned i = 0; i < variant % 4; ++i) values.push_back(sample<T>(variant + i));
    return values;
}

template <typename T>
T sample(unsigned variant) {
    if constexpr (std::is_same_v<T, bool>) {
        return variant % 2 == 1;
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(variant % 3);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, char16_t>) {
        return static_cast<T>(variant * 0x1234567 + 7);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return std::string(variant % 7, static_cast<char>('a' + variant % 26));
    } else if constexpr (std::is_same_v<T, Pair>) {
        return Pair{static_cast<int64_t>(variant) << 40, sample<std::optional<std::string>>(variant),
                    sampleVector<int32_t>(variant)};
    } else if constexpr (std::is_same_v<T, ::ndk::ScopedFileDescriptor> ||
                         std::is_same_v<T, ::ndk::SpAIBinder>) {
        return T{};  // table entries: their items' seeds are written as raw words
    } else if constexpr (::ndk::internal::is_optional<T>::value) {
        if (variant % 3 == 0) return std::nullopt;
        return sample<typename T::value_type>(variant);
    } else {
        static_assert(::ndk::internal::is_vector<T>::value);
        return sampleVector<typename T::value_type>(variant);
    }
}

// What every item of one value type shares: comparing, a fresh one, and its seeds, which are a
// sample value written back.
template <typename Self, typename Value>
class ValueItem : public Item {
public:
    bool same(const Item& other) const override {
        return quenvar_fuzz_parcel::same(mValue, static_cast<const ValueItem&>(other).mValue);
    }
    std::unique_ptr<Item> fresh() const override { return std::make_unique<Self>(); }
    binder_status_t writeSeed(AParcel* parcel, unsigned variant) override {
        mValue = sample<Value>(variant);
        return write(parcel);
    }

protected:
    Value mValue{};
};

// What an allocator does with a count that has passed its check: -1 is null, else that many.
template <typename Container>
void resetOrSize(std::optional<Container>& value, int32_t length) {
    if (length < 0) {
        value.reset();
    } else {
        value.emplace(static_cast<size_t>(length));
    }
}

// A value read and written by the ndk:: helpers.
template <typename T, bool kNullable = false>
class DataItem : public ValueItem<DataItem<T, kNullable>, T> {
public:
    binder_status_t read(const AParcel* parcel) override {
        if constexpr (kNullable) return ::ndk::AParcel_readNullableData(parcel, &mValue);
        return ::ndk::AParcel_readData(parcel, &mValue);
    }
    binder_status_t write(AParcel* parcel) const override {
        if constexpr (kNullable) return ::ndk::AParcel_writeNullableData(parcel, mValue);
        return ::ndk::AParcel_writeData(parcel, mValue);
    }

protected:
    using ValueItem<DataItem<T, kNullable>, T>::mValue;
};

// Binders and descriptors: the value names table entries, which the seeds write as raw words
// (a binder item is its index or -1; a descriptor item a marker and an index).
template <typename T, bool kNullable>
class TableItem : public DataItem<T, kNullable> {
public:
    std::unique_ptr<Item> fresh() const override { return std::make_unique<TableItem>(); }
    size_t descriptors() const override {
        return std::is_same_v<T, ::ndk::ScopedFileDescriptor> ? 1 : 0;
    }
    binder_status_t writeSeed(AParcel* parcel, unsigned variant) override {
        const bool null = kNullable && variant % 3 == 0;
        if constexpr (std::is_same_v<T, ::ndk::ScopedFileDescriptor>) {
            if (null) return AParcel_writeInt32(parcel, 0);
            binder_status_t status = AParcel_writeInt32(parcel, 1);
            return status != STATUS_OK ? status : AParcel_writeInt32(parcel, int32_t(variant % 3));
        } else {
            return AParcel_writeInt32(parcel, null ? -1 : static_cast<int32_t>(variant % 3));
        }
    }
};

// Vectors of descriptors: the seeds hold their count and items.
class DescriptorVectorItem : public DataItem<std::vector<::ndk::ScopedFileDescriptor>> {
public:
    std::unique_ptr<Item> fresh() const override { return std::make_unique<DescriptorVectorItem>(); }
    size_t descriptors() const override { return mValue.size(); }
    binder_status_t writeSeed(AParcel* parcel, unsigned variant) override {
        const auto count = static_cast<int32_t>(variant % 4);
        binder_status_t status = AParcel_writeInt32(parcel, count);
        for (int32_t i = 0; status == STATUS_OK && i < count; ++i) {
            status = AParcel_writeInt32(parcel, 1);
            if (status == STATUS_OK) status = AParcel_writeInt32(parcel, i % 3);
        }
        return status;
    }
};

// The C API's C-array reads, through an allocator that checks its count. Value: a nullable
// vector.
template <typename T, size_t kWireBytes, auto kRead, auto kWrite>
class ArrayItem
    : public ValueItem<ArrayItem<T, kWireBytes, kRead, kWrite>, std::optional<std::vector<T>>> {
public:
    binder_status_t read(const AParcel* parcel) override {
        Target target{parcel, &mValue};
        return kRead(parcel, &target, allocate);
    }
    binder_status_t write(AParcel* parcel) const override {
        if (!mValue) return kWrite(parcel, nullptr, -1);
        return kWrite(parcel, mValue->data(), static_cast<int32_t>(mValue->size()));
    }

private:
    struct Target {
        const AParcel* parcel;
        std::optional<std::vector<T>>* value;
    };
    static bool allocate(void* data, int32_t length, T** buffer) {
        auto* target = static_cast<Target*>(data);
        requireRoom(target->parcel, length, kWireBytes);
        resetOrSize(*target->value, length);
        if (length >= 0) *buffer = (*target->value)->data();
        return true;
    }

    using ValueItem<ArrayItem, std::optional<std::vector<T>>>::mValue;
};

// Bool arrays: allocator, getter and setter.
class BoolArrayItem : public ValueItem<BoolArrayItem, std::optional<std::vector<bool>>> {
public:
    binder_status_t read(const AParcel* parcel) override {
        Target target{parcel, &mValue};
        return AParcel_readBoolArray(parcel, &target, allocate, set);
    }
    binder_status_t write(AParcel* parcel) const override {
        return AParcel_writeBoolArray(parcel, &mValue,
                                      mValue ? static_cast<int32_t>(mValue->size()) : -1, get);
    }

private:
    struct Target {
        const AParcel* parcel;
        std::optional<std::vector<bool>>* value;
    };
    static bool allocate(void* data, int32_t length) {
        auto* target = static_cast<Target*>(data);
        requireRoom(target->parcel, length, sizeof(int32_t));
        resetOrSize(*target->value, length);
        return true;
    }
    static void set(void* data, size_t index, bool value) {
        auto* target = static_cast<Target*>(data);
        require(target->value->has_value() && index < (*target->value)->size(),
                "a bool array setter was called past the count");
        (**target->value)[index] = value;
    }
    static bool get(const void* data, size_t index) {
        return (**static_cast<const std::optional<std::vector<bool>>*>(data))[index];
    }
};

// A nullable string through AParcel_readString.
class StringItem : public ValueItem<StringItem, std::optional<std::string>> {
public:
    binder_status_t read(const AParcel* parcel) override {
        Target target{parcel, &mValue};
        return AParcel_readString(parcel, &target, allocate);
    }
    binder_status_t write(AParcel* parcel) const override {
        if (!mValue) return AParcel_writeString(parcel, nullptr, -1);
        return AParcel_writeString(parcel, mValue->data(), static_cast<int32_t>(mValue->size()));
    }

private:
    struct Target {
        const AParcel* parcel;
        std::optional<std::string>* value;
    };
    static bool allocate(void* data, int32_t length, char** buffer) {
        auto* target = static_cast<Target*>(data);
        requireStringRoom(target->parcel, length);
        if (length < 0) {
            target->value->reset();
            return true;
        }
        // The terminator lands on the string's own.
        target->value->emplace(static_cast<size_t>(length) - 1, '\0');
        *buffer = (*target->value)->data();
        return true;
    }
};

// A nullable array of nullable strings through AParcel_readStringArray.
using StringArray = std::optional<std::vector<std::optional<std::string>>>;

class StringArrayItem : public ValueItem<StringArrayItem, StringArray> {
public:
    using Value = StringArray;

    binder_status_t read(const AParcel* parcel) override {
        Target target{parcel, &mValue};
        return AParcel_readStringArray(parcel, &target, allocate, allocateElement);
    }
    binder_status_t write(AParcel* parcel) const override {
        return AParcel_writeStringArray(parcel, &mValue,
                                        mValue ? static_cast<int32_t>(mValue->size()) : -1, get);
    }

private:
    struct Target {
        const AParcel* parcel;
        Value* value;
    };
    static bool allocate(void* data, int32_t length) {
        auto* target = static_cast<Target*>(data);
        requireRoom(target->parcel, length, sizeof(int32_t));
        resetOrSize(*target->value, length);
        return true;
    }
    static bool allocateElement(void* data, size_t index, int32_t length, char** buffer) {
        auto* target = static_cast<Target*>(data);
        require(target->value->has_value() && index < (*target->value)->size(),
                "a string array element past the count");
        requireStringRoom(target->parcel, length);
        auto& element = (**target->value)[index];
        if (length < 0) {
            element.reset();
            return true;
        }
        element.emplace(static_cast<size_t>(length) - 1, '\0');
        *buffer = element->data();
        return true;
    }
    static const char* get(const void* data, size_t index, int32_t* length) {
        const auto& element = (**static_cast<const Value*>(data))[index];
        *length = element ? static_cast<int32_t>(element->size()) : -1;
        return element ? element->data() : nullptr;
    }
};

// A descriptor through the C call itself, owned until the item goes.
class DescriptorItem : public Item {
public:
    ~DescriptorItem() override {
        if (mFd >= 0) ::ndk::ScopedFileDescriptor closer(mFd);
    }
    binder_status_t read(const AParcel* parcel) override {
        int fd = -2;
        binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &fd);
        if (status == STATUS_OK) {
            require(fd >= -1, "a descriptor read as neither one nor null");
            mFd = fd;
        }
        return status;
    }
    binder_status_t write(AParcel* parcel) const override {
        return AParcel_writeParcelFileDescriptor(parcel, mFd);
    }
    bool same(const Item& other) const override {
        return sameFile(mFd, static_cast<const DescriptorItem&>(other).mFd);
    }
    std::unique_ptr<Item> fresh() const override { return std::make_unique<DescriptorItem>(); }
    size_t descriptors() const override { return mFd >= 0 ? 1 : 0; }
    binder_status_t writeSeed(AParcel* parcel, unsigned variant) override {
        binder_status_t status = AParcel_writeInt32(parcel, variant % 3 == 0 ? 0 : 1);
        if (status != STATUS_OK || variant % 3 == 0) return status;
        return AParcel_writeInt32(parcel, static_cast<int32_t>(variant % 3));
    }

private:
    int mFd = -1;
};

using ::ndk::ScopedFileDescriptor;
using ::ndk::SpAIBinder;
using std::optional;
using std::string;
using std::vector;

// Every kind, in selector order. New kinds go at the end, so that the seeds' selectors keep
// their meaning.
inline std::vector<std::unique_ptr<Item>> allKinds() {
    std::vector<std::unique_ptr<Item>> kinds;
    auto add = [&](std::unique_ptr<Item> item) { kinds.push_back(std::move(item)); };
    // Scalars: the ndk:: helpers call the C reads and writes directly.
    add(std::make_unique<DataItem<int32_t>>());
    add(std::make_unique<DataItem<uint32_t>>());
    add(std::make_unique<DataItem<int64_t>>());
    add(std::make_unique<DataItem<uint64_t>>());
    add(std::make_unique<DataItem<float>>());
    add(std::make_unique<DataItem<double>>());
    add(std::make_unique<DataItem<bool>>());
    add(std::make_unique<DataItem<char16_t>>());
    add(std::make_unique<DataItem<int8_t>>());
    add(std::make_unique<DataItem<uint8_t>>());
    add(std::make_unique<DataItem<Level>>());
    add(std::make_unique<DataItem<Flags>>());
    // The C arrays, strings and string arrays with checking allocators.
    add(std::make_unique<ArrayItem<int32_t, 4, AParcel_readInt32Array, AParcel_writeInt32Array>>());
    add(std::make_unique<ArrayItem<uint32_t, 4, AParcel_readUint32Array, AParcel_writeUint32Array>>());
    add(std::make_unique<ArrayItem<int64_t, 8, AParcel_readInt64Array, AParcel_writeInt64Array>>());
    add(std::make_unique<ArrayItem<uint64_t, 8, AParcel_readUint64Array, AParcel_writeUint64Array>>());
    add(std::make_unique<ArrayItem<float, 4, AParcel_readFloatArray, AParcel_writeFloatArray>>());
    add(std::make_unique<ArrayItem<double, 8, AParcel_readDoubleArray, AParcel_writeDoubleArray>>());
    add(std::make_unique<ArrayItem<char16_t, 4, AParcel_readCharArray, AParcel_writeCharArray>>());
    add(std::make_unique<ArrayItem<int8_t, 1, AParcel_readByteArray, AParcel_writeByteArray>>());
    add(std::make_unique<BoolArrayItem>());
    add(std::make_unique<StringItem>());
    add(std::make_unique<StringArrayItem>());
    // The ndk:: helpers' strings, vectors and optionals.
    add(std::make_unique<DataItem<string>>());
    add(std::make_unique<DataItem<optional<string>>>());
    add(std::make_unique<DataItem<vector<int32_t>>>());
    add(std::make_unique<DataItem<optional<vector<int64_t>>>>());
    add(std::make_unique<DataItem<vector<uint8_t>>>());
    add(std::make_unique<DataItem<optional<vector<char16_t>>>>());
    add(std::make_unique<DataItem<vector<float>>>());
    add(std::make_unique<DataItem<vector<double>>>());
    add(std::make_unique<DataItem<vector<bool>>>());
    add(std::make_unique<DataItem<optional<vector<bool>>>>());
    add(std::make_unique<DataItem<vector<string>>>());
    add(std::make_unique<DataItem<optional<vector<optional<string>>>>>());
    add(std::make_unique<DataItem<vector<optional<string>>>>());
    add(std::make_unique<DataItem<vector<Level>>>());
    add(std::make_unique<DataItem<optional<vector<Flags>>>>());
    add(std::make_unique<DataItem<optional<vector<uint32_t>>>>());
    // Parcelables: required, nullable, in vectors.
    add(std::make_unique<DataItem<Pair>>());
    add(std::make_unique<DataItem<optional<Pair>>>());
    add(std::make_unique<DataItem<vector<Pair>>>());
    add(std::make_unique<DataItem<optional<vector<Pair>>>>());
    add(std::make_unique<DataItem<vector<optional<Pair>>>>());
    // Descriptors and binders, naming the tables' entries.
    add(std::make_unique<DescriptorItem>());
    add(std::make_unique<TableItem<ScopedFileDescriptor, false>>());
    add(std::make_unique<TableItem<ScopedFileDescriptor, true>>());
    add(std::make_unique<DescriptorVectorItem>());
    add(std::make_unique<TableItem<SpAIBinder, true>>());
    add(std::make_unique<TableItem<SpAIBinder, false>>());
    return kinds;
}

}  // namespace quenvar_fuzz_parcel
