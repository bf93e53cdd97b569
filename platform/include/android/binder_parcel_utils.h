/*
 * Glue between the parcel C API and standard types: allocators, getters and setters for
 * std::string, std::optional and std::vector, and AParcel_writeData/AParcel_readData, which pick
 * the right C call for any value the NDK carries.
 *
 * A parcelable record P has `binder_status_t writeToParcel(AParcel*) const` and
 * `binder_status_t readFromParcel(const AParcel*)`. As a single value it travels behind a non-null
 * marker: int32 1 when written; on reading 0 means no record follows and any other value means a
 * record follows. An interface I has static `writeToParcel(AParcel*, const std::shared_ptr<I>&)`
 * and `readFromParcel(const AParcel*, std::shared_ptr<I>*)` and travels as its binder.
 *
 * The plain forms refuse a null (writing an empty binder, descriptor or pointer, or reading a
 * null string, array, record, binder or descriptor) with STATUS_UNEXPECTED_NULL; the nullable
 * forms (std::optional, and AParcel_writeNullableData/AParcel_readNullableData for binders,
 * descriptors and interfaces) carry the null.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace ndk {

// --- strings -----------------------------------------------------------------------------------

namespace internal {
// Out of line and taken as the allocator's last step, so that a string read into one of the same
// length, which changes nothing, is a leaf that saves no register.
[[gnu::noinline]] inline bool resizeString(std::string* str, size_t size, char** buffer) {
    str->resize(size);
    *buffer = &(*str)[0];
    return true;
}
}  // namespace internal

/** String allocator for AParcel_readString into a std::string; refuses a null string. */
inline bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer) {
    if (length < 1) return false;
    auto* str = static_cast<std::string*>(stringData);
    const size_t size = static_cast<size_t>(length) - 1;
    if (str->size() != size) return internal::resizeString(str, size, buffer);
    // The platform's terminating zero lands on the string's own terminator.
    *buffer = &(*str)[0];
    return true;
}

/** String allocator into a std::optional<std::string>: a null string empties it. */
inline bool AParcel_nullableStdStringAllocator(void* stringData, int32_t length, char** buffer) {
    auto* str = static_cast<std::optional<std::string>*>(stringData);
    if (length < 0) {
        *str = std::nullopt;
        return true;
    }
    if (length == 0) return false;
    str->emplace(static_cast<size_t>(length) - 1, '\0');
    *buffer = &(**str)[0];
    return true;
}

// --- vectors: allocators, getters and setters ------------------------------------------------

/** Array allocator for AParcel_read<T>Array into a std::vector<T>; refuses a null array. */
template <typename T>
bool AParcel_stdVectorAllocator(void* vectorData, int32_t length, T** outBuffer) {
    if (length < 0) return false;
    auto* vec = static_cast<std::vector<T>*>(vectorData);
    vec->resize(static_cast<size_t>(length));
    *outBuffer = vec->data();
    return true;
}

/** Array allocator into a std::optional<std::vector<T>>: a null array empties it. */
template <typename T>
bool AParcel_nullableStdVectorAllocator(void* vectorData, int32_t length, T** outBuffer) {
    auto* vec = static_cast<std::optional<std::vector<T>>*>(vectorData);
    if (length < 0) {
        *vec = std::nullopt;
        return true;
    }
    vec->emplace(static_cast<size_t>(length));
    *outBuffer = (*vec)->data();
    return true;
}

/** Allocator for arrays read element by element into a std::vector<T>; refuses a null array. */
template <typename T>
bool AParcel_stdVectorExternalAllocator(void* vectorData, int32_t length) {
    if (length < 0) return false;
    static_cast<std::vector<T>*>(vectorData)->resize(static_cast<size_t>(length));
    return true;
}

/** The same into a std::optional<std::vector<T>>: a null array empties it. */
template <typename T>
bool AParcel_nullableStdVectorExternalAllocator(void* vectorData, int32_t length) {
    auto* vec = static_cast<std::optional<std::vector<T>>*>(vectorData);
    if (length < 0) {
        *vec = std::nullopt;
        return true;
    }
    vec->emplace(static_cast<size_t>(length));
    return true;
}

// The platform passes only indices below the count it announced, so an index past the end is a
// platform bug, never bad input: the element functions stop the process rather than guess.
namespace internal {
// decltype(auto): a reference for every vector, the bit proxy for std::vector<bool>.
template <typename V>
decltype(auto) element(V& vec, size_t index, const char* who) {
    if (index >= vec.size()) fatal(who);
    return vec[index];
}
}  // namespace internal

/** Getter for AParcel_writeBoolArray of a std::vector<T>. */
template <typename T>
T AParcel_stdVectorGetter(const void* vectorData, size_t index) {
    const auto& vec = *static_cast<const std::vector<T>*>(vectorData);
    return internal::element(vec, index, "AParcel_stdVectorGetter: index out of range");
}

/** Setter for AParcel_readBoolArray into a std::vector<T>. */
template <typename T>
void AParcel_stdVectorSetter(void* vectorData, size_t index, T value) {
    auto& vec = *static_cast<std::vector<T>*>(vectorData);
    internal::element(vec, index, "AParcel_stdVectorSetter: index out of range") = value;
}

/** Getter for AParcel_writeBoolArray of a std::optional<std::vector<T>>. */
template <typename T>
T AParcel_nullableStdVectorGetter(const void* vectorData, size_t index) {
    const auto& vec = *static_cast<const std::optional<std::vector<T>>*>(vectorData);
    return internal::element(*vec, index, "AParcel_nullableStdVectorGetter: index out of range");
}

/** Setter for AParcel_readBoolArray into a std::optional<std::vector<T>>. */
template <typename T>
void AParcel_nullableStdVectorSetter(void* vectorData, size_t index, T value) {
    auto& vec = *static_cast<std::optional<std::vector<T>>*>(vectorData);
    internal::element(*vec, index, "AParcel_nullableStdVectorSetter: index out of range") = value;
}

/** Element allocator for AParcel_readStringArray into a std::vector<std::string>. */
inline bool AParcel_stdVectorStringElementAllocator(void* vectorData, size_t index,
                                                    int32_t length, char** buffer) {
    auto& vec = *static_cast<std::vector<std::string>*>(vectorData);
    return AParcel_stdStringAllocator(
            &internal::element(vec, index, "AParcel_stdVectorStringElementAllocator: index"),
            length, buffer);
}

/** Element getter for AParcel_writeStringArray of a std::vector<std::string>. */
inline const char* AParcel_stdVectorStringElementGetter(const void* vectorData, size_t index,
                                                        int32_t* outLength) {
    const auto& vec = *static_cast<const std::vector<std::string>*>(vectorData);
    const std::string& str =
            internal::element(vec, index, "AParcel_stdVectorStringElementGetter: index");
    *outLength = static_cast<int32_t>(str.size());
    return str.c_str();
}

/** Element allocator into a std::optional<std::vector<std::optional<std::string>>>. */
inline bool AParcel_nullableStdVectorStringElementAllocator(void* vectorData, size_t index,
                                                            int32_t length, char** buffer) {
    auto& vec = *static_cast<std::optional<std::vector<std::optional<std::string>>>*>(vectorData);
    return AParcel_nullableStdStringAllocator(
            &internal::element(*vec, index, "AParcel_nullableStdVectorStringElementAllocator"),
            length, buffer);
}

/** Element getter for a std::optional<std::vector<std::optional<std::string>>>. */
inline const char* AParcel_nullableStdVectorStringElementGetter(const void* vectorData,
                                                                size_t index, int32_t* outLength) {
    const auto& vec =
            *static_cast<const std::optional<std::vector<std::optional<std::string>>>*>(vectorData);
    const auto& str =
            internal::element(*vec, index, "AParcel_nullableStdVectorStringElementGetter");
    if (!str.has_value()) {
        *outLength = -1;
        return nullptr;
    }
    *outLength = static_cast<int32_t>(str->size());
    return str->c_str();
}

// --- binders and descriptors -------------------------------------------------------------------

inline binder_status_t AParcel_writeRequiredStrongBinder(AParcel* parcel, const SpAIBinder& binder) {
    if (binder.get() == nullptr) return STATUS_UNEXPECTED_NULL;
    return AParcel_writeStrongBinder(parcel, binder.get());
}

inline binder_status_t AParcel_writeNullableStrongBinder(AParcel* parcel, const SpAIBinder& binder) {
    return AParcel_writeStrongBinder(parcel, binder.get());
}

inline binder_status_t AParcel_readRequiredStrongBinder(const AParcel* parcel, SpAIBinder* binder) {
    AIBinder* read = nullptr;
    binder_status_t status = AParcel_readStrongBinder(parcel, &read);
    if (status != STATUS_OK) return status;
    if (read == nullptr) return STATUS_UNEXPECTED_NULL;
    binder->set(read);
    return STATUS_OK;
}

inline binder_status_t AParcel_readNullableStrongBinder(const AParcel* parcel, SpAIBinder* binder) {
    AIBinder* read = nullptr;
    binder_status_t status = AParcel_readStrongBinder(parcel, &read);
    if (status == STATUS_OK) binder->set(read);
    return status;
}

inline binder_status_t AParcel_writeRequiredParcelFileDescriptor(AParcel* parcel,
                                                                 const ScopedFileDescriptor& fd) {
    if (fd.get() < 0) return STATUS_UNEXPECTED_NULL;
    return AParcel_writeParcelFileDescriptor(parcel, fd.get());
}

inline binder_status_t AParcel_writeNullableParcelFileDescriptor(AParcel* parcel,
                                                                 const ScopedFileDescriptor& fd) {
    return AParcel_writeParcelFileDescriptor(parcel, fd.get() < 0 ? -1 : fd.get());
}

inline binder_status_t AParcel_readRequiredParcelFileDescriptor(const AParcel* parcel,
                                                                ScopedFileDescriptor* fd) {
    int read = -1;
    binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &read);
    if (status != STATUS_OK) return status;
    if (read < 0) return STATUS_UNEXPECTED_NULL;
    fd->set(read);
    return STATUS_OK;
}

inline binder_status_t AParcel_readNullableParcelFileDescriptor(const AParcel* parcel,
                                                                ScopedFileDescriptor* fd) {
    int read = -1;
    binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &read);
    if (status == STATUS_OK) fd->set(read);
    return status;
}

// --- parcelables -------------------------------------------------------------------------------

/** Writes a parcelable behind the non-null marker. */
template <typename P>
binder_status_t AParcel_writeParcelable(AParcel* parcel, const P& record) {
    binder_status_t status = AParcel_writeInt32(parcel, 1);
    if (status != STATUS_OK) return status;
    return record.writeToParcel(parcel);
}

/** Reads a parcelable behind the non-null marker, in place; marker 0 is STATUS_UNEXPECTED_NULL. */
template <typename P>
binder_status_t AParcel_readParcelable(const AParcel* parcel, P* record) {
    int32_t marker = 0;
    binder_status_t status = AParcel_readInt32(parcel, &marker);
    if (status != STATUS_OK) return status;
    if (marker == 0) return STATUS_UNEXPECTED_NULL;
    return record->readFromParcel(parcel);
}

/** An empty optional is marker 0 alone. */
template <typename P>
binder_status_t AParcel_writeNullableParcelable(AParcel* parcel, const std::optional<P>& record) {
    if (!record.has_value()) return AParcel_writeInt32(parcel, 0);
    return AParcel_writeParcelable(parcel, *record);
}

/** Marker 0 empties the optional; otherwise a record is read into a fresh value. */
template <typename P>
binder_status_t AParcel_readNullableParcelable(const AParcel* parcel, std::optional<P>* record) {
    int32_t marker = 0;
    binder_status_t status = AParcel_readInt32(parcel, &marker);
    if (status != STATUS_OK) return status;
    if (marker == 0) {
        *record = std::nullopt;
        return STATUS_OK;
    }
    P value;
    if ((status = value.readFromParcel(parcel)) != STATUS_OK) return status;
    *record = std::move(value);
    return STATUS_OK;
}

// --- AParcel_writeData / AParcel_readData ------------------------------------------------------

namespace internal {

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_shared_ptr : std::false_type {};
template <typename T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <typename T>
concept Parcelable = requires(const T& t, T& m, AParcel* out, const AParcel* in) {
    { t.writeToParcel(out) } -> std::same_as<binder_status_t>;
    { m.readFromParcel(in) } -> std::same_as<binder_status_t>;
};

template <typename T>
concept Interface = is_shared_ptr<T>::value &&
                    requires(AParcel* out, const AParcel* in, const T& value, T* read) {
                        { T::element_type::writeToParcel(out, value) } -> std::same_as<binder_status_t>;
                        { T::element_type::readFromParcel(in, read) } -> std::same_as<binder_status_t>;
                    };

// Element types whose vectors travel as one packed C array.
template <typename T>
inline constexpr bool kPackedElement =
        std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, int64_t> ||
        std::is_same_v<T, uint64_t> || std::is_same_v<T, float> || std::is_same_v<T, double> ||
        std::is_same_v<T, char16_t> || std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>;

template <typename T>
struct dependent_false : std::false_type {};

}  // namespace internal

template <typename T>
binder_status_t AParcel_writeData(AParcel* parcel, const T& value);
template <typename T>
binder_status_t AParcel_readData(const AParcel* parcel, T* value);
template <typename T>
binder_status_t AParcel_writeNullableData(AParcel* parcel, const T& value);
template <typename T>
binder_status_t AParcel_readNullableData(const AParcel* parcel, T* value);

/** Element writer for AParcel_writeParcelableArray of a std::vector<T>: AParcel_writeData each. */
template <typename T>
binder_status_t AParcel_writeStdVectorParcelableElement(AParcel* parcel, const void* vectorData,
                                                        size_t index) {
    const auto& vec = *static_cast<const std::vector<T>*>(vectorData);
    return AParcel_writeData(
            parcel,
            internal::element(vec, index, "AParcel_writeStdVectorParcelableElement: index out of range"));
}

/** Element reader for AParcel_readParcelableArray into a std::vector<T>. */
template <typename T>
binder_status_t AParcel_readStdVectorParcelableElement(const AParcel* parcel, void* vectorData,
                                                       size_t index) {
    auto& vec = *static_cast<std::vector<T>*>(vectorData);
    return AParcel_readData(
            parcel,
            &internal::element(vec, index, "AParcel_readStdVectorParcelableElement: index out of range"));
}

namespace internal {

// Elements of a nullable vector: the same, through the optional.
template <typename T>
binder_status_t writeNullableVectorElement(AParcel* parcel, const void* vectorData, size_t index) {
    const auto& vec = **static_cast<const std::optional<std::vector<T>>*>(vectorData);
    return AParcel_writeData(parcel, element(vec, index, "writeNullableVectorElement: index"));
}
template <typename T>
binder_status_t readNullableVectorElement(const AParcel* parcel, void* vectorData, size_t index) {
    auto& vec = **static_cast<std::optional<std::vector<T>>*>(vectorData);
    return AParcel_readData(parcel, &element(vec, index, "readNullableVectorElement: index"));
}

template <typename T>
binder_status_t writePackedArray(AParcel* parcel, const T* data, int32_t length) {
    using U = std::conditional_t<std::is_same_v<T, uint8_t>, int8_t, T>;
    const U* array = reinterpret_cast<const U*>(data);
    if constexpr (std::is_same_v<U, int32_t>) return AParcel_writeInt32Array(parcel, array, length);
    if constexpr (std::is_same_v<U, uint32_t>) return AParcel_writeUint32Array(parcel, array, length);
    if constexpr (std::is_same_v<U, int64_t>) return AParcel_writeInt64Array(parcel, array, length);
    if constexpr (std::is_same_v<U, uint64_t>) return AParcel_writeUint64Array(parcel, array, length);
    if constexpr (std::is_same_v<U, float>) return AParcel_writeFloatArray(parcel, array, length);
    if constexpr (std::is_same_v<U, double>) return AParcel_writeDoubleArray(parcel, array, length);
    if constexpr (std::is_same_v<U, char16_t>) return AParcel_writeCharArray(parcel, array, length);
    if constexpr (std::is_same_v<U, int8_t>) return AParcel_writeByteArray(parcel, array, length);
}

template <typename T, typename A>
binder_status_t readPackedArray(const AParcel* parcel, void* data, A allocate) {
    if constexpr (std::is_same_v<T, int32_t>) return AParcel_readInt32Array(parcel, data, allocate);
    if constexpr (std::is_same_v<T, uint32_t>) return AParcel_readUint32Array(parcel, data, allocate);
    if constexpr (std::is_same_v<T, int64_t>) return AParcel_readInt64Array(parcel, data, allocate);
    if constexpr (std::is_same_v<T, uint64_t>) return AParcel_readUint64Array(parcel, data, allocate);
    if constexpr (std::is_same_v<T, float>) return AParcel_readFloatArray(parcel, data, allocate);
    if constexpr (std::is_same_v<T, double>) return AParcel_readDoubleArray(parcel, data, allocate);
    if constexpr (std::is_same_v<T, char16_t>) return AParcel_readCharArray(parcel, data, allocate);
    if constexpr (std::is_same_v<T, int8_t>) return AParcel_readByteArray(parcel, data, allocate);
}

// uint8_t vectors travel as byte arrays; the allocator hands out their storage as int8_t.
template <typename T>
using WireElement = std::conditional_t<std::is_same_v<T, uint8_t>, int8_t, T>;

template <typename T, bool kNullable>
bool packedAllocator(void* vectorData, int32_t length, WireElement<T>** outBuffer) {
    T* buffer = nullptr;
    bool ok = kNullable ? AParcel_nullableStdVectorAllocator<T>(vectorData, length, &buffer)
                        : AParcel_stdVectorAllocator<T>(vectorData, length, &buffer);
    *outBuffer = reinterpret_cast<WireElement<T>*>(buffer);
    return ok;
}

}  // namespace internal

/** Writes a vector of any type AParcel_writeData takes: count, then the elements. */
template <typename T>
binder_status_t AParcel_writeVector(AParcel* parcel, const std::vector<T>& vec) {
    const auto length = static_cast<int32_t>(vec.size());
    if constexpr (std::is_enum_v<T>) {
        using U = std::underlying_type_t<T>;
        return internal::writePackedArray(parcel, reinterpret_cast<const U*>(vec.data()), length);
    } else if constexpr (internal::kPackedElement<T>) {
        return internal::writePackedArray(parcel, vec.data(), length);
    } else if constexpr (std::is_same_v<T, bool>) {
        return AParcel_writeBoolArray(parcel, &vec, length, AParcel_stdVectorGetter<bool>);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return AParcel_writeStringArray(parcel, &vec, length, AParcel_stdVectorStringElementGetter);
    } else {
        return AParcel_writeParcelableArray(parcel, &vec, length,
                                            AParcel_writeStdVectorParcelableElement<T>);
    }
}

/** Writes a nullable vector: an empty optional is count -1. */
template <typename T>
binder_status_t AParcel_writeVector(AParcel* parcel, const std::optional<std::vector<T>>& vec) {
    if (!vec.has_value()) {
        if constexpr (std::is_same_v<T, bool>) {
            return AParcel_writeBoolArray(parcel, nullptr, -1, AParcel_stdVectorGetter<bool>);
        } else {
            return AParcel_writeInt32(parcel, -1);
        }
    }
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return AParcel_writeStringArray(parcel, &vec, static_cast<int32_t>(vec->size()),
                                        AParcel_nullableStdVectorStringElementGetter);
    } else {
        return AParcel_writeVector(parcel, *vec);
    }
}

/** Reads a vector; a null array is STATUS_UNEXPECTED_NULL. */
template <typename T>
binder_status_t AParcel_readVector(const AParcel* parcel, std::vector<T>* vec) {
    if constexpr (std::is_enum_v<T>) {
        using U = std::underlying_type_t<T>;
        static_assert(sizeof(T) == sizeof(U));
        std::vector<U> raw;
        binder_status_t status = AParcel_readVector(parcel, &raw);
        if (status != STATUS_OK) return status;
        vec->resize(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) (*vec)[i] = static_cast<T>(raw[i]);
        return STATUS_OK;
    } else if constexpr (internal::kPackedElement<T>) {
        return internal::readPackedArray<internal::WireElement<T>>(
                parcel, vec, internal::packedAllocator<T, false>);
    } else if constexpr (std::is_same_v<T, bool>) {
        return AParcel_readBoolArray(parcel, vec, AParcel_stdVectorExternalAllocator<bool>,
                                     AParcel_stdVectorSetter<bool>);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return AParcel_readStringArray(parcel, vec, AParcel_stdVectorExternalAllocator<std::string>,
                                       AParcel_stdVectorStringElementAllocator);
    } else {
        return AParcel_readParcelableArray(parcel, vec, AParcel_stdVectorExternalAllocator<T>,
                                           AParcel_readStdVectorParcelableElement<T>);
    }
}

/** Reads a nullable vector: count -1 empties the optional. */
template <typename T>
binder_status_t AParcel_readVector(const AParcel* parcel, std::optional<std::vector<T>>* vec) {
    if constexpr (std::is_enum_v<T>) {
        using U = std::underlying_type_t<T>;
        std::optional<std::vector<U>> raw;
        binder_status_t status = AParcel_readVector(parcel, &raw);
        if (status != STATUS_OK) return status;
        if (!raw.has_value()) {
            *vec = std::nullopt;
            return STATUS_OK;
        }
        vec->emplace(raw->size());
        for (size_t i = 0; i < raw->size(); ++i) (**vec)[i] = static_cast<T>((*raw)[i]);
        return STATUS_OK;
    } else if constexpr (internal::kPackedElement<T>) {
        return internal::readPackedArray<internal::WireElement<T>>(
                parcel, vec, internal::packedAllocator<T, true>);
    } else if constexpr (std::is_same_v<T, bool>) {
        return AParcel_readBoolArray(parcel, vec, AParcel_nullableStdVectorExternalAllocator<bool>,
                                     AParcel_nullableStdVectorSetter<bool>);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return AParcel_readStringArray(parcel, vec,
                                       AParcel_nullableStdVectorExternalAllocator<T>,
                                       AParcel_nullableStdVectorStringElementAllocator);
    } else {
        return AParcel_readParcelableArray(parcel, vec,
                                           AParcel_nullableStdVectorExternalAllocator<T>,
                                           internal::readNullableVectorElement<T>);
    }
}

/**
 * Writes any value the NDK carries: scalars, enums (as their underlying type), strings,
 * parcelables (behind the marker), binders, descriptors, interfaces, vectors of any of these and
 * std::optional of strings, parcelables and vectors. Binders, descriptors and interfaces must not
 * be empty here; AParcel_writeNullableData takes the empty ones.
 */
template <typename T>
binder_status_t AParcel_writeData(AParcel* parcel, const T& value) {
    if constexpr (std::is_same_v<T, int32_t>) {
        return AParcel_writeInt32(parcel, value);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return AParcel_writeUint32(parcel, value);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return AParcel_writeInt64(parcel, value);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return AParcel_writeUint64(parcel, value);
    } else if constexpr (std::is_same_v<T, float>) {
        return AParcel_writeFloat(parcel, value);
    } else if constexpr (std::is_same_v<T, double>) {
        return AParcel_writeDouble(parcel, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return AParcel_writeBool(parcel, value);
    } else if constexpr (std::is_same_v<T, char16_t>) {
        return AParcel_writeChar(parcel, value);
    } else if constexpr (std::is_same_v<T, int8_t>) {
        return AParcel_writeByte(parcel, value);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return AParcel_writeByte(parcel, static_cast<int8_t>(value));
    } else if constexpr (std::is_enum_v<T>) {
        return AParcel_writeData(parcel, static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return AParcel_writeString(parcel, value.c_str(), static_cast<int32_t>(value.size()));
    } else if constexpr (std::is_same_v<T, SpAIBinder>) {
        return AParcel_writeRequiredStrongBinder(parcel, value);
    } else if constexpr (std::is_same_v<T, ScopedFileDescriptor>) {
        return AParcel_writeRequiredParcelFileDescriptor(parcel, value);
    } else if constexpr (internal::Interface<T>) {
        if (value == nullptr) return STATUS_UNEXPECTED_NULL;
        return T::element_type::writeToParcel(parcel, value);
    } else if constexpr (internal::is_vector<T>::value) {
        return AParcel_writeVector(parcel, value);
    } else if constexpr (internal::is_optional<T>::value) {
        using V = typename T::value_type;
        if constexpr (std::is_same_v<V, std::string>) {
            if (!value.has_value()) return AParcel_writeString(parcel, nullptr, -1);
            return AParcel_writeData(parcel, *value);
        } else if constexpr (internal::is_vector<V>::value) {
            return AParcel_writeVector(parcel, value);
        } else {
            return AParcel_writeNullableParcelable(parcel, value);
        }
    } else if constexpr (internal::Parcelable<T>) {
        return AParcel_writeParcelable(parcel, value);
    } else {
        static_assert(internal::dependent_false<T>::value, "AParcel_writeData: type not carried");
    }
}

/** Reads what AParcel_writeData wrote; a null where T cannot hold one is STATUS_UNEXPECTED_NULL. */
template <typename T>
binder_status_t AParcel_readData(const AParcel* parcel, T* value) {
    if constexpr (std::is_same_v<T, int32_t>) {
        return AParcel_readInt32(parcel, value);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return AParcel_readUint32(parcel, value);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return AParcel_readInt64(parcel, value);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return AParcel_readUint64(parcel, value);
    } else if constexpr (std::is_same_v<T, float>) {
        return AParcel_readFloat(parcel, value);
    } else if constexpr (std::is_same_v<T, double>) {
        return AParcel_readDouble(parcel, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return AParcel_readBool(parcel, value);
    } else if constexpr (std::is_same_v<T, char16_t>) {
        return AParcel_readChar(parcel, value);
    } else if constexpr (std::is_same_v<T, int8_t>) {
        return AParcel_readByte(parcel, value);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return AParcel_readByte(parcel, reinterpret_cast<int8_t*>(value));
    } else if constexpr (std::is_enum_v<T>) {
        std::underlying_type_t<T> raw{};
        binder_status_t status = AParcel_readData(parcel, &raw);
        if (status == STATUS_OK) *value = static_cast<T>(raw);
        return status;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return AParcel_readString(parcel, value, AParcel_stdStringAllocator);
    } else if constexpr (std::is_same_v<T, SpAIBinder>) {
        return AParcel_readRequiredStrongBinder(parcel, value);
    } else if constexpr (std::is_same_v<T, ScopedFileDescriptor>) {
        return AParcel_readRequiredParcelFileDescriptor(parcel, value);
    } else if constexpr (internal::Interface<T>) {
        T read;
        binder_status_t status = T::element_type::readFromParcel(parcel, &read);
        if (status != STATUS_OK) return status;
        if (read == nullptr) return STATUS_UNEXPECTED_NULL;
        *value = std::move(read);
        return STATUS_OK;
    } else if constexpr (internal::is_vector<T>::value) {
        return AParcel_readVector(parcel, value);
    } else if constexpr (internal::is_optional<T>::value) {
        using V = typename T::value_type;
        if constexpr (std::is_same_v<V, std::string>) {
            return AParcel_readString(parcel, value, AParcel_nullableStdStringAllocator);
        } else if constexpr (internal::is_vector<V>::value) {
            return AParcel_readVector(parcel, value);
        } else {
            return AParcel_readNullableParcelable(parcel, value);
        }
    } else if constexpr (internal::Parcelable<T>) {
        return AParcel_readParcelable(parcel, value);
    } else {
        static_assert(internal::dependent_false<T>::value, "AParcel_readData: type not carried");
    }
}

/** Like AParcel_writeData, but an empty binder, descriptor or interface is written as null. */
template <typename T>
binder_status_t AParcel_writeNullableData(AParcel* parcel, const T& value) {
    if constexpr (std::is_same_v<T, SpAIBinder>) {
        return AParcel_writeNullableStrongBinder(parcel, value);
    } else if constexpr (std::is_same_v<T, ScopedFileDescriptor>) {
        return AParcel_writeNullableParcelFileDescriptor(parcel, value);
    } else if constexpr (internal::Interface<T>) {
        return T::element_type::writeToParcel(parcel, value);
    } else {
        return AParcel_writeData(parcel, value);
    }
}

/** Like AParcel_readData, but a null binder, descriptor or interface reads as an empty one. */
template <typename T>
binder_status_t AParcel_readNullableData(const AParcel* parcel, T* value) {
    if constexpr (std::is_same_v<T, SpAIBinder>) {
        return AParcel_readNullableStrongBinder(parcel, value);
    } else if constexpr (std::is_same_v<T, ScopedFileDescriptor>) {
        return AParcel_readNullableParcelFileDescriptor(parcel, value);
    } else if constexpr (internal::Interface<T>) {
        return T::element_type::readFromParcel(parcel, value);
    } else {
        return AParcel_readData(parcel, value);
    }
}

}  // namespace ndk
