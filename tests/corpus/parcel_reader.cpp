/*
 * Builds a parcel from raw bytes and descriptors, runs a list of named platform reads over it and
 * turns what they give into text. readParcel repeats readParcelOnce, within a limit, while the
 * process's live counts fail to balance; readParcelOnce looks the names up in the table from
 * makeReads and runs them in order on one parcel, so each continues where the one before stopped.
 * The array and string allocators report the lengths they are asked for to one shared Log, which
 * checks them against the bytes left at that moment. The text overloads render the results.
 */
#include "parcel_reader.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <hostbinder/test_hooks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>

#include "../open_descriptors.h"

namespace quenvar_corpus {
namespace {

using quenvar_test::openDescriptors;

// What the allocators were asked for, checked against what remained when they were.
struct Log {
    const AParcel* parcel;
    std::string calls;
    // Once false it stays false: one length that does not fit marks the whole sequence of reads.
    bool fit = true;

    // Measured from the parcel's current position, so it has to be called inside the allocator,
    // before the elements are read. The comparison keeps the subtraction from going negative and
    // turning into a huge size_t.
    size_t remaining() const {
        const int32_t size = AParcel_getDataSize(parcel);
        const int32_t position = AParcel_getDataPosition(parcel);
        return position >= size ? 0 : static_cast<size_t>(size - position);
    }
    void note(int32_t length) {
        if (!calls.empty()) calls += ' ';
        calls += std::to_string(length);
    }
    // An array allocator runs just after its count: so many elements must fit in what remains.
    void array(int32_t count, size_t elementBytes) {
        note(count);
        // -1 announces a null array and takes no bytes. Dividing what remains, rather than
        // multiplying the count, cannot overflow: with 20 bytes left and 8-byte elements, 20 / 8 =
        // 2, so a count of 3 does not fit.
        if (count < -1 || (count >= 0 && static_cast<size_t>(count) > remaining() / elementBytes)) {
            fit = false;
        }
    }
    // A string allocator runs just after its length: the bytes and terminator must all remain.
    void string(int32_t length) {
        note(length);
        // The length counts the terminator, so an empty string has length 1 and 0 is never valid;
        // -1 is a null string.
        if (length < -1 || length == 0 || (length > 0 && static_cast<size_t>(length) > remaining())) {
            fit = false;
        }
    }
};

// Declared ahead of the templates below because they call text on their elements. For standard
// library types, argument-dependent lookup searches std and not this namespace, so an overload
// declared later would not be found for nested types such as an optional vector of optional
// strings.
std::string text(const std::string& value);
std::string text(const std::vector<bool>& values);
template <typename T>
std::string text(const std::optional<T>& value);
template <typename T>
std::string text(const std::vector<T>& values);

template <typename T>
    requires std::is_arithmetic_v<T> || std::is_same_v<T, char16_t>
std::string text(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        char buffer[40];
        // Nine and seventeen significant digits are enough to tell any two floats or doubles
        // apart: 0.1f gives 0.100000001. The longest double text takes about 24 characters, well
        // within the buffer.
        std::snprintf(buffer, sizeof buffer, sizeof(T) == 4 ? "%.9g" : "%.17g",
                      static_cast<double>(value));
        return buffer;
    } else if constexpr (std::is_same_v<T, char16_t> || std::is_same_v<T, int8_t>) {
        // Characters and bytes are shown as numbers: u'A' gives 65, and the byte 0xff gives -1.
        return std::to_string(static_cast<int32_t>(value));
    } else {
        return std::to_string(value);
    }
}
// Control bytes as \xNN, so that a fixture can name a zero inside the text.
std::string text(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would be escaped as if it were control bytes.
        if (static_cast<unsigned char>(c) >= 0x20) {
            out += c;
            continue;
        }
        // Holds the backslash, the x, two hex digits and the terminator.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
        out += escaped;
    }
    return out + '"';
}
template <typename T>
std::string text(const std::optional<T>& value) {
    // Strings are quoted, so a null one (null), an empty one ("") and one that spells the word
    // ("null") all read differently.
    return value ? text(*value) : "null";
}
template <typename T>
std::string text(const std::vector<T>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += text(static_cast<const T&>(values[i]));
    }
    return out + "]";
}
// A vector<bool> packs its elements and may hand out proxies instead of bools; the explicit
// conversion makes sure that the bool form of text is chosen.
std::string text(const std::vector<bool>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += text(bool(values[i]));
    }
    return out + "]";
}

// A descriptor read must be a new descriptor of the table's file.
std::string descriptorText(int fd, int tableFile) {
    if (fd < 0) return "null";
    struct stat a {}, b {};
    // Device and inode together identify the file, whatever the descriptor's number. The table's
    // own descriptor is refused too, since a read has to give a duplicate. A failing fstat also
    // ends up as "fd of another file".
    const bool same = ::fstat(fd, &a) == 0 && ::fstat(tableFile, &b) == 0 &&
                      a.st_dev == b.st_dev && a.st_ino == b.st_ino && fd != tableFile;
    return same ? "fd" : "fd of another file";
}

using Read = std::function<binder_status_t(const AParcel*, Log&, std::string*)>;

// The platform function is a template argument, so one body serves all the fixed-size types and
// the lambda captures nothing. On failure out is left alone.
template <typename T, auto kRead>
Read scalar() {
    return [](const AParcel* parcel, Log&, std::string* out) {
        T value{};
        binder_status_t status = kRead(parcel, &value);
        if (status == STATUS_OK) *out = text(value);
        return status;
    };
}

// kWireBytes is an element's size in the parcel, which can differ from sizeof(T): a char16_t takes
// 2 bytes in memory but 4 in the parcel.
template <typename T, size_t kWireBytes, auto kRead>
Read packedArray() {
    return [](const AParcel* parcel, Log& log, std::string* out) {
        struct Target {
            Log* log;
            std::optional<std::vector<T>> value;
        } target{&log, std::nullopt};
        // Captures nothing, so that it converts to the C function pointer the platform takes; its
        // state travels through the data pointer instead.
        auto allocate = [](void* data, int32_t length, T** buffer) {
            auto* t = static_cast<Target*>(data);
            // Logged before the vector is made. A length that does not fit is recorded, not
            // refused, so the log does not alter the status of the read.
            t->log->array(length, kWireBytes);
            // A null array leaves value empty and prints as null, while a length of 0 makes an
            // empty vector and prints as [].
            if (length < 0) return true;
            t->value.emplace(static_cast<size_t>(length));
            *buffer = t->value->data();
            return true;
        };
        binder_status_t status = kRead(parcel, &target, allocate);
        if (status == STATUS_OK) *out = text(target.value);
        return status;
    };
}

// A vector<bool> has no buffer of bools to hand to the platform, so the elements arrive one at a
// time through a setter.
struct BoolTarget {
    Log* log;
    std::optional<std::vector<bool>> value;
};

binder_status_t readBoolArray(const AParcel* parcel, Log& log, std::string* out) {
    BoolTarget target{&log, std::nullopt};
    binder_status_t status = AParcel_readBoolArray(
            parcel, &target,
            [](void* data, int32_t length) {
                auto* t = static_cast<BoolTarget*>(data);
                // A bool in an array takes a whole int32 in the parcel.
                t->log->array(length, sizeof(int32_t));
                if (length >= 0) t->value.emplace(static_cast<size_t>(length));
                return true;
            },
            [](void* data, size_t index, bool value) {
                (*static_cast<BoolTarget*>(data)->value)[index] = value;
            });
    if (status == STATUS_OK) *out = text(target.value);
    return status;
}

struct StringTarget {
    Log* log;
    std::optional<std::string> value;
};

binder_status_t readString(const AParcel* parcel, Log& log, std::string* out) {
    StringTarget target{&log, std::nullopt};
    binder_status_t status =
            AParcel_readString(parcel, &target, [](void* data, int32_t length, char** buffer) {
                auto* t = static_cast<StringTarget*>(data);
                t->log->string(length);
                if (length < 0) return true;
                // The string is made one shorter than the length, which includes the terminator:
                // length 4 makes 3 characters, and the platform's closing zero lands on the
                // string's own terminator.
                t->value.emplace(static_cast<size_t>(length) - 1, '\0');
                *buffer = t->value->data();
                return true;
            });
    if (status == STATUS_OK) *out = text(target.value);
    return status;
}

// Two levels of optional: the outer one is a null array, the inner one a null string within it.
struct StringArrayTarget {
    Log* log;
    std::optional<std::vector<std::optional<std::string>>> value;
};

binder_status_t readStringArray(const AParcel* parcel, Log& log, std::string* out) {
    StringArrayTarget target{&log, std::nullopt};
    binder_status_t status = AParcel_readStringArray(
            parcel, &target,
            [](void* data, int32_t length) {
                auto* t = static_cast<StringArrayTarget*>(data);
                // Four bytes is the least an element can take: a null string is still a length
                // word. The bytes of the strings are checked one by one in the second callback.
                t->log->array(length, sizeof(int32_t));
                if (length >= 0) t->value.emplace(static_cast<size_t>(length));
                return true;
            },
            [](void* data, size_t index, int32_t length, char** buffer) {
                auto* t = static_cast<StringArrayTarget*>(data);
                t->log->string(length);
                if (length < 0) return true;
                // The outer allocator has already sized the vector, so index is in range; an
                // element that was null keeps its initial empty optional.
                auto& element = (*t->value)[index];
                element.emplace(static_cast<size_t>(length) - 1, '\0');
                *buffer = element->data();
                return true;
            });
    if (status == STATUS_OK) *out = text(target.value);
    return status;
}

struct ParcelableTarget {
    Log* log;
    std::optional<std::vector<int32_t>> value;
};

binder_status_t readParcelableArray(const AParcel* parcel, Log& log, std::string* out) {
    ParcelableTarget target{&log, std::nullopt};
    binder_status_t status = AParcel_readParcelableArray(
            parcel, &target,
            [](void* data, int32_t length) {
                auto* t = static_cast<ParcelableTarget*>(data);
                t->log->array(length, sizeof(int32_t));
                if (length >= 0) t->value.emplace(static_cast<size_t>(length));
                return true;
            },
            [](const AParcel* p, void* data, size_t index) {
                // The element's status is handed back to the platform, so data that ends in the
                // middle of the array can fail the whole read.
                return AParcel_readInt32(p, &(*static_cast<ParcelableTarget*>(data)->value)[index]);
            });
    if (status == STATUS_OK) *out = text(target.value);
    return status;
}

// Goes through the NDK's C++ helpers, which bring their own allocators. Nothing reaches the Log,
// so these reads add no lengths to the outcome.
template <typename T>
Read ndkData() {
    return [](const AParcel* parcel, Log&, std::string* out) {
        T value{};
        binder_status_t status = ::ndk::AParcel_readData(parcel, &value);
        if (status == STATUS_OK) *out = text(value);
        return status;
    };
}

struct NamedRead {
    std::string name;
    Read read;
};

// The table's file is passed in for the descriptor reads.
std::vector<NamedRead> makeReads(int tableFile) {
    return {
            {"int32", scalar<int32_t, AParcel_readInt32>()},
            {"uint32", scalar<uint32_t, AParcel_readUint32>()},
            {"int64", scalar<int64_t, AParcel_readInt64>()},
            {"uint64", scalar<uint64_t, AParcel_readUint64>()},
            {"float", scalar<float, AParcel_readFloat>()},
            {"double", scalar<double, AParcel_readDouble>()},
            {"bool", scalar<bool, AParcel_readBool>()},
            {"char", scalar<char16_t, AParcel_readChar>()},
            {"byte", scalar<int8_t, AParcel_readByte>()},
            {"string", readString},
            {"int32Array", packedArray<int32_t, 4, AParcel_readInt32Array>()},
            {"uint32Array", packedArray<uint32_t, 4, AParcel_readUint32Array>()},
            {"int64Array", packedArray<int64_t, 8, AParcel_readInt64Array>()},
            {"uint64Array", packedArray<uint64_t, 8, AParcel_readUint64Array>()},
            {"floatArray", packedArray<float, 4, AParcel_readFloatArray>()},
            {"doubleArray", packedArray<double, 8, AParcel_readDoubleArray>()},
            {"charArray", packedArray<char16_t, 4, AParcel_readCharArray>()},
            {"byteArray", packedArray<int8_t, 1, AParcel_readByteArray>()},
            {"boolArray", readBoolArray},
            {"stringArray", readStringArray},
            {"parcelableArray", readParcelableArray},
            {"descriptor",
             [tableFile](const AParcel* parcel, Log&, std::string* out) {
                 // Neither a descriptor nor the -1 of a null one, so a read that reports success
                 // without setting it shows up as "untouched".
                 int fd = -2;
                 binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &fd);
                 if (status == STATUS_OK) {
                     *out = fd == -2 ? "untouched" : descriptorText(fd, tableFile);
                     // The descriptor read belongs to this function; left open, it would upset the
                     // descriptor count that readParcelOnce compares.
                     if (fd >= 0) ::close(fd);
                 }
                 return status;
             }},
            {"binder",
             [](const AParcel* parcel, Log&, std::string* out) {
                 AIBinder* binder = nullptr;
                 binder_status_t status = AParcel_readStrongBinder(parcel, &binder);
                 if (status == STATUS_OK) *out = binder ? "binder" : "null";
                 // The read hands over a strong reference, which has to be released or the binder
                 // would still be counted as live afterwards.
                 if (binder) AIBinder_decStrong(binder);
                 return status;
             }},
            {"ndk:string", ndkData<std::string>()},
            {"ndk:vector<int64>", ndkData<std::vector<int64_t>>()},
            {"ndk:vector<bool>", ndkData<std::vector<bool>>()},
            {"ndk:vector<string>", ndkData<std::vector<std::string>>()},
            {"ndk:optional<vector<optional<string>>>",
             ndkData<std::optional<std::vector<std::optional<std::string>>>>()},
            {"ndk:descriptor",
             [tableFile](const AParcel* parcel, Log&, std::string* out) {
                 ::ndk::ScopedFileDescriptor fd;
                 // The scoped descriptor closes itself when the lambda returns, after its text has
                 // been made.
                 binder_status_t status = ::ndk::AParcel_readData(parcel, &fd);
                 if (status == STATUS_OK) *out = descriptorText(fd.get(), tableFile);
                 return status;
             }},
    };
}

}  // namespace

const std::vector<std::string>& parcelReadNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        // The readers are built but not run, so no real file is needed and -1 will do. The names
        // keep the table's order.
        for (const NamedRead& read : makeReads(-1)) out.push_back(read.name);
        return out;
    }();
    return names;
}

const std::vector<std::string>& parcelArrayReadNames() {
    // These are the reads of the table that log a count through Log::array. The spelling must
    // match makeReads, where readParcelOnce looks names up.
    static const std::vector<std::string> names = {
            "int32Array", "uint32Array", "int64Array", "uint64Array", "floatArray",
            "doubleArray", "charArray", "byteArray", "boolArray", "stringArray",
            "parcelableArray"};
    return names;
}

namespace {

ParcelOutcome readParcelOnce(const std::vector<uint8_t>& data, const std::vector<std::string>& reads,
                             int fds) {
    ParcelOutcome outcome;
    // Taken before anything is created, to be compared once the inner scope has destroyed the
    // file, the readers and the parcel.
    const int64_t binders = ABinderHost_liveBinderCount();
    const int64_t parcels = ABinderHost_liveParcelCount();
    const int descriptors = openDescriptors();
    {
        const ::ndk::ScopedFileDescriptor file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        std::map<std::string, Read> byName;
        // The table is rebuilt on each run because its descriptor readers hold the number of the
        // file opened just above.
        for (NamedRead& read : makeReads(file.get())) byName.emplace(read.name, std::move(read.read));

        ::ndk::ScopedAParcel parcel(AParcel_create());
        for (int i = 0; i < fds; ++i) {
            if (AParcel_writeParcelFileDescriptor(parcel.get(), file.get()) != STATUS_OK) {
                // The same status marks a case that could not be set up and, further down, a read
                // name that is not in the table.
                outcome.status = STATUS_INVALID_OPERATION;
                return outcome;
            }
        }
        // Taken after the descriptors are written, so that the reads begin past them; with fds 0
        // this is the start of the parcel.
        const int32_t start = AParcel_getDataPosition(parcel.get());
        // Empty data skips the call, as the data() of an empty vector may be null.
        if (!data.empty() && AParcel_unmarshal(parcel.get(), data.data(), data.size()) != STATUS_OK) {
            outcome.status = STATUS_INVALID_OPERATION;
            return outcome;
        }
        AParcel_setDataPosition(parcel.get(), start);

        // One Log for all the reads, so its lengths run on from one read to the next in the order
        // they were asked for.
        Log log{parcel.get(), {}};
        std::string values;
        for (const std::string& name : reads) {
            auto it = byName.find(name);
            if (it == byName.end()) {
                outcome.status = STATUS_INVALID_OPERATION;
                break;
            }
            std::string value;
            outcome.status = it->second(parcel.get(), log, &value);
            // Stops at the first failure, keeping the values before it: reading int32 and then a
            // string that fails leaves "7" if the int32 was 7. Had both succeeded, the text would
            // be 7; "ab".
            if (outcome.status != STATUS_OK) break;
            if (!values.empty()) values += "; ";
            values += value;
        }
        outcome.values = values;
        outcome.allocations = log.calls.empty() ? "none" : log.calls;
        outcome.allocationsFit = log.fit;
    }
    // Compared only after the scope has closed, since the parcel and file would otherwise be
    // counted themselves. Equality is required, so a count that fell, as after a double release,
    // fails as well as one that rose.
    outcome.countsReturned = ABinderHost_liveBinderCount() == binders &&
                             ABinderHost_liveParcelCount() == parcels &&
                             openDescriptors() == descriptors;
    return outcome;
}

}  // namespace

ParcelOutcome readParcel(const std::vector<uint8_t>& data, const std::vector<std::string>& reads,
                         int fds) {
    // The counts are the whole process's: a session of an earlier case that a server thread is
    // still ending frees its binders, parcels and descriptors meanwhile. A case that leaves
    // something behind does so every time; one whose counts moved only once is read again.
    ParcelOutcome outcome;
    // At most three runs with two pauses of 50 ms. The first run that balances is returned,
    // otherwise the last one, with countsReturned still false. Each run starts from a new parcel
    // and new counts, so nothing carries over.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        outcome = readParcelOnce(data, reads, fds);
        if (outcome.countsReturned) break;
    }
    return outcome;
}

}  // namespace quenvar_corpus
