// Writes the fuzz targets' seed corpus: one valid input per call and direction, one per record
// kind, and two requests of codes beside the operation table. The requests are what the client proxy sends and the replies what the dispatcher
// answers, recorded on the way between the two, so that the seeds follow the library.
//
// The frame seeds are one valid frame of each kind as the socket transport lays it out, for the
// bare channel and for a real server after its greeting; the mailbox seeds put the same frames
// in a shared-memory mailbox, in and out of sequence with the socket.
//
//   make_seeds DIR           writes DIR/fuzz_request/*, DIR/fuzz_reply/*, DIR/fuzz_records/*,
//                            DIR/fuzz_frames/*, DIR/fuzz_mailbox/*, DIR/fuzz_parcel/*
//   make_seeds --check DIR   exits non-zero unless DIR holds exactly those files with those bytes
#include <android/binder_parcel_utils.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_display.h"
#include "fuzz_parcel.h"
#include "transport_channel.h"

using namespace ::quenvar_fuzz;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void addFrameSeeds(std::map<std::string, Bytes>* files);

// Sits between a proxy and the service: passes every transaction on and keeps the request's
// bytes after the interface token and the reply's bytes.
class Recorder {
  public:
    explicit Recorder(::ndk::SpAIBinder service) : mService(std::move(service)) {
        static AIBinder_Class* const clazz =
                AIBinder_Class_define(IDisplay::descriptor, onCreate, onDestroy, onTransact);
        mBinder = ::ndk::SpAIBinder(AIBinder_new(clazz, this));
        check(mBinder.get() != nullptr, "recorder binder");
    }
    const ::ndk::SpAIBinder& binder() const { return mBinder; }
    Bytes request;
    Bytes reply;

  private:
    static void* onCreate(void* args) { return args; }
    static void onDestroy(void*) {}
    static binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                      AParcel* out) {
        auto* self = static_cast<Recorder*>(AIBinder_getUserData(binder));
        self->request = bytesOf(in, AParcel_getDataPosition(in));
        AParcel* forwarded = nullptr;
        check(AIBinder_prepareTransaction(self->mService.get(), &forwarded) == STATUS_OK,
              "prepare");
        if (!self->request.empty()) {
            check(AParcel_unmarshal(forwarded, self->request.data(), self->request.size()) ==
                          STATUS_OK,
                  "forward");
        }
        AParcel* answer = nullptr;
        binder_status_t status =
                AIBinder_transact(self->mService.get(), code, &forwarded, &answer, 0);
        if (status != STATUS_OK) return status;
        self->reply = bytesOf(answer);
        AParcel_delete(answer);
        return self->reply.empty() ? STATUS_OK
                                   : AParcel_unmarshal(out, self->reply.data(), self->reply.size());
    }

    ::ndk::SpAIBinder mService;
    ::ndk::SpAIBinder mBinder;
};

// Each call with inputs for which the service answers OK with a result.
ScopedAStatus makeCall(IDisplay& d, size_t call) {
    int32_t number = 0;
    DISPLAY_RET ret = DISPLAY_RET::SUCCESS;
    DisplayOutInfo info;
    std::string text;
    switch (call) {
        case 0:
            return d.displayGetBrightness(&number);
        case 1:
            return d.displayGetFps(4, &info);
        case 2:
            return d.displayGetFpsSequence(8, &info);
        case 3:
            return d.displayGetInfo(12, &info);
        case 4:
            return d.displaySetAodBrightness(16, &ret);
        case 5:
            return d.displaySetBrightness(20, &ret);
        case 6:
            return d.displaySetFps(24, &ret);
        case 7:
            return d.getDisplayPanelType(&number);
        case 8:
            return d.mftDisplayTest(DISPLAY_TEST_MODE::FACTORY, DISPLAY_TEST_ITEM::PATTERN_BLACK,
                                    &info);
        case 9:
            return d.mftSetEndTimeOfAgeing(&ret);
        case 10:
            return d.setColortemperature(6500, &ret);
        case 11:
            return d.displayWriteToOeminfo(28, &ret);
        case 12:
            return d.displayWriteToOeminfoExt(3, 7, &ret);
        case 13:
            return d.KXsetLightBrightness(32, &ret);
        case 14:
            return d.KXsetLight(KXType::BUTTONS, {{1, {2, 3}, 4, 5, 6}, {7, {}, 8, 9, 10}}, &ret);
        case 15:
            return d.displaySetIdleMode(36, &ret);
        case 16:
            return d.displaySetSelfAdaptMinFps(40, &ret);
        case 17:
            return d.DisplayUniversal(44, DISPLAY_DATA{7, "command"}, &info);
        case kVersionCall:
            return d.getInterfaceVersion(&number);
        case kHashCall:
            return d.getInterfaceHash(&text);
        default:
            return ScopedAStatus::fromStatus(STATUS_BAD_VALUE);
    }
}

Bytes withPrefix(std::initializer_list<uint8_t> prefix, const Bytes& data) {
    Bytes bytes(prefix);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

template <typename Write>
Bytes written(Write&& write) {
    ::ndk::ScopedAParcel parcel(AParcel_create());
    check(write(parcel.get()) == STATUS_OK, "record write");
    return bytesOf(parcel.get());
}

// fuzz_parcel: each kind twice (two sample values), and every kind's null or empty form in two
// runs of at most 31, all after three descriptors and three binders in the tables and with the
// appended copy read too.
void addParcelSeeds(std::map<std::string, Bytes>* files) {
    const auto kinds = ::quenvar_fuzz_parcel::allKinds();
    constexpr uint8_t kControl = 0x3b;
    // Item i of the program gets sample variant first + step * i.
    auto seed = [&](const std::vector<size_t>& program, unsigned first, unsigned step) {
        Bytes bytes{kControl, static_cast<uint8_t>(program.size())};
        for (size_t kind : program) bytes.push_back(static_cast<uint8_t>(kind));
        const Bytes data = written([&](AParcel* p) {
            binder_status_t status = STATUS_OK;
            for (size_t i = 0; status == STATUS_OK && i < program.size(); ++i) {
                status = kinds[program[i]]->writeSeed(p, first + step * static_cast<unsigned>(i));
            }
            return status;
        });
        bytes.insert(bytes.end(), data.begin(), data.end());
        return bytes;
    };
    char name[64];
    for (size_t kind = 0; kind < kinds.size(); ++kind) {
        std::snprintf(name, sizeof name, "fuzz_parcel/kind-%02zu", kind);
        (*files)[name] = seed({kind, kind}, 1, 1);
    }
    std::vector<size_t> run;
    for (size_t kind = 0; kind < kinds.size(); ++kind) {
        run.push_back(kind);
        if (run.size() == 31 || kind + 1 == kinds.size()) {
            std::snprintf(name, sizeof name, "fuzz_parcel/nulls-%02zu", kind + 1 - run.size());
            (*files)[name] = seed(run, 0, 0);
            run.clear();
        }
    }
}

std::map<std::string, Bytes> seeds() {
    std::map<std::string, Bytes> files;
    Recorder recorder(::ndk::SharedRefBase::make<FuzzDisplay>()->asBinder());
    for (size_t call = 0; call < kCallCount; ++call) {
        recorder.request.clear();
        recorder.reply.clear();
        // A fresh proxy each time, so that the version and hash are asked, not cached.
        const std::shared_ptr<IDisplay> proxy =
                ::ndk::SharedRefBase::make<BpDisplay>(recorder.binder());
        const ScopedAStatus status = makeCall(*proxy, call);
        if (!status.isOk()) {
            std::fprintf(stderr, "%s failed: %s\n", kCallNames[call],
                         status.getDescription().c_str());
            std::exit(1);
        }
        char name[64];
        std::snprintf(name, sizeof name, "%02zu-%s", call, kCallNames[call]);
        const auto index = static_cast<uint8_t>(call);
        files[std::string("fuzz_request/") + name] = withPrefix({index}, recorder.request);
        files[std::string("fuzz_reply/") + name] = withPrefix({index, 0}, recorder.reply);
    }

    // Codes beside the operation table: one without a row, and the platform's own ping given as
    // a raw code (little-endian '_PNG'), which answers without a status header.
    files["fuzz_request/20-code-0"] = {20};
    files["fuzz_request/24-platform-ping"] = {24, 0x47, 0x4e, 0x50, 0x5f};

    const DISPLAY_DATA data{7, "abc"};
    const DisplayOutInfo info{-3, "sixteen byte txt"};
    const LightState light{1, {2, 3, 4}, 5, 6, 7};
    const std::vector<LightState> lights = {light, {8, {}, 9, 10, 11}};
    files["fuzz_records/0-DISPLAY_DATA"] =
            withPrefix({0, 0}, written([&](AParcel* p) { return data.writeToParcel(p); }));
    files["fuzz_records/1-DisplayOutInfo"] =
            withPrefix({1, 0}, written([&](AParcel* p) { return info.writeToParcel(p); }));
    files["fuzz_records/2-LightState"] =
            withPrefix({2, 0}, written([&](AParcel* p) { return light.writeToParcel(p); }));
    files["fuzz_records/3-LightState-array"] =
            withPrefix({3, 0}, written([&](AParcel* p) {
                           return AParcel_writeParcelableArray(
                                   p, &lights, static_cast<int32_t>(lights.size()),
                                   ::ndk::AParcel_writeStdVectorParcelableElement<LightState>);
                       }));
    addFrameSeeds(&files);
    addParcelSeeds(&files);
    return files;
}

// One frame: the header from its parts, then the body.
Bytes frameOf(::hostbinder::transport::FrameKind kind, uint32_t code, uint64_t target,
              const Bytes& data, const std::vector<::hostbinder::transport::WireObject>& objects) {
    ::hostbinder::transport::FrameHeader header{};
    header.kind = static_cast<uint16_t>(kind);
    header.code = code;
    header.target = target;
    header.dataSize = static_cast<uint32_t>(data.size());
    header.objectCount = static_cast<uint32_t>(objects.size());
    header.length = header.dataSize + header.objectCount * 16;
    Bytes bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), data.begin(), data.end());
    for (const auto& object : objects) {
        const auto* p = reinterpret_cast<const uint8_t*>(&object);
        bytes.insert(bytes.end(), p, p + sizeof(object));
    }
    return bytes;
}

template <typename T>
void append(Bytes* bytes, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes->insert(bytes->end(), p, p + sizeof(value));
}

void addFrameSeeds(std::map<std::string, Bytes>* files) {
    using ::hostbinder::transport::FrameKind;
    using ::hostbinder::transport::ObjectKind;
    using ::hostbinder::transport::WireObject;
    const auto concat = [](uint8_t control, std::initializer_list<Bytes> frames) {
        Bytes bytes = {control};
        for (const Bytes& frame : frames) bytes.insert(bytes.end(), frame.begin(), frame.end());
        return bytes;
    };
    Bytes hello;
    for (uint32_t word : {0x50545651u, 1u, 1u, 0u}) append(&hello, word);
    append(&hello, uint64_t{0});
    hello.resize(hello.size() + 16, 0);
    Bytes welcome;
    for (uint32_t word : {0x50545651u, 1u, 1048576u, 0u}) append(&welcome, word);
    append(&welcome, uint64_t{1});
    for (uint8_t i = 0; i < 16; ++i) welcome.push_back(static_cast<uint8_t>(0x11 * i));
    append(&welcome, uint64_t{1});
    // An int32 and a binder: index 0 of the table.
    Bytes intAndBinder;
    append(&intAndBinder, int32_t{5});
    append(&intAndBinder, int32_t{0});
    const WireObject receivers{static_cast<uint32_t>(ObjectKind::ReceiverBinder), 0, 1};
    const WireObject senders{static_cast<uint32_t>(ObjectKind::SenderBinder), 0, 2};
    Bytes release;
    append(&release, uint64_t{1});
    Bytes dumpArgs;
    append(&dumpArgs, uint32_t{2});
    dumpArgs.push_back('-');
    dumpArgs.push_back('a');
    const Bytes transaction = frameOf(FrameKind::Transaction, 2, 1, intAndBinder, {receivers});
    const Bytes ping = frameOf(FrameKind::Transaction, 0x5f504e47, 1, {}, {});
    const Bytes dump = frameOf(FrameKind::Dump, 1, 1, dumpArgs, {});
    const Bytes ack = frameOf(FrameKind::Ack, 0, 0, {}, {});

    // Descriptors named by the object table: kind 3 entries after the binders, in order.
    const auto descriptorEntries = [](size_t count) {
        std::vector<WireObject> entries;
        for (size_t i = 0; i < count; ++i) {
            entries.push_back(WireObject{static_cast<uint32_t>(ObjectKind::Descriptor), 0, i});
        }
        return entries;
    };
    Bytes intAndDescriptor;
    append(&intAndDescriptor, int32_t{5});
    append(&intAndDescriptor, int32_t{1});  // a descriptor follows
    append(&intAndDescriptor, int32_t{0});  // index 0 of the descriptor table
    std::vector<WireObject> binderAndTwo = {senders};
    for (const WireObject& entry : descriptorEntries(2)) binderAndTwo.push_back(entry);
    const Bytes withDescriptor =
            frameOf(FrameKind::Transaction, 2, 1, intAndDescriptor, descriptorEntries(1));

    // Control byte: descriptors in bits 0-2 (0, 1, 2, 3, 5, 8, 64, 65), pieces in bits 3-4, blocking reads in bit 5, the
    // small limit in bit 6, a real server in bit 7.
    (*files)["fuzz_frames/1-hello"] = concat(0, {frameOf(FrameKind::Hello, 0, 0, hello, {})});
    (*files)["fuzz_frames/2-welcome"] =
            concat(0x20, {frameOf(FrameKind::Welcome, 0, 0, welcome, {})});
    (*files)["fuzz_frames/3-transaction"] = concat(0, {transaction});
    (*files)["fuzz_frames/4-reply"] =
            concat(0x20, {frameOf(FrameKind::Reply, 0, 0, intAndBinder, {senders})});
    (*files)["fuzz_frames/5-release"] = concat(0, {frameOf(FrameKind::Release, 0, 1, release, {})});
    (*files)["fuzz_frames/6-dump"] = concat(1, {dump});
    (*files)["fuzz_frames/7-ack"] = concat(0, {ack});
    (*files)["fuzz_frames/8-in-pieces"] = concat(0x10, {ping, transaction, ack});
    (*files)["fuzz_frames/9-small-limit"] = concat(0x40, {ping, transaction});
    (*files)["fuzz_frames/a-served-transaction"] = concat(0x80, {ping, transaction});
    (*files)["fuzz_frames/b-served-dump"] = concat(0x81, {dump});
    // Cut inside the header: the descriptor comes on its first byte, the end of writes after it.
    (*files)["fuzz_frames/d-served-cut-dump"] = concat(0x81, {Bytes(dump.begin(), dump.begin() + 31)});
    (*files)["fuzz_frames/e-transaction-with-descriptor"] = concat(1, {withDescriptor, ack});
    (*files)["fuzz_frames/f-served-binder-and-descriptors"] =
            concat(0x82, {frameOf(FrameKind::Transaction, 2, 1, intAndBinder, binderAndTwo)});
    (*files)["fuzz_frames/g-reply-with-descriptor"] =
            concat(0x21, {frameOf(FrameKind::Reply, 0, 0, intAndDescriptor, descriptorEntries(1))});
    (*files)["fuzz_frames/h-sixty-four-descriptors"] =
            concat(0x16, {frameOf(FrameKind::Transaction, 2, 1, {}, descriptorEntries(64))});
    (*files)["fuzz_frames/i-served-one-more-than-a-frame-carries"] =
            concat(0x87, {frameOf(FrameKind::Transaction, 2, 1, {}, descriptorEntries(65))});
    (*files)["fuzz_frames/j-served-descriptor"] = concat(0x81, {withDescriptor});
    (*files)["fuzz_frames/c-served-release"] =
            concat(0x80, {frameOf(FrameKind::Transaction, 2, 1, intAndBinder, {senders}), ack,
                          frameOf(FrameKind::Release, 0, 1, release, {})});

    // Rounds of [u32 sequence] [u32 slot] [u16 n] [n bytes]; control bits 0-1 count the frames
    // taken from the socket before, bit 2 the small limit.
    struct Round {
        uint32_t sequence, slot;
        Bytes frame;
    };
    const auto rounds = [](uint8_t control, std::initializer_list<Round> list) {
        Bytes bytes = {control};
        for (const Round& round : list) {
            append(&bytes, round.sequence);
            append(&bytes, round.slot);
            append(&bytes, static_cast<uint16_t>(round.frame.size()));
            bytes.insert(bytes.end(), round.frame.begin(), round.frame.end());
        }
        return bytes;
    };
    (*files)["fuzz_mailbox/1-transaction"] = rounds(0, {{1, 1, transaction}});
    (*files)["fuzz_mailbox/2-reply-release-ack"] =
            rounds(0, {{1, 1, frameOf(FrameKind::Reply, 0, 0, intAndBinder, {senders})},
                       {2, 2, frameOf(FrameKind::Release, 0, 1, release, {})},
                       {3, 3, ack}});
    // The second frame on the socket, the third in the mailbox again.
    (*files)["fuzz_mailbox/3-between-socket-frames"] =
            rounds(1, {{2, 2, ping}, {3, 0, {}}, {4, 4, transaction}});
    (*files)["fuzz_mailbox/4-small-limit"] = rounds(4, {{1, 1, ping}, {2, 2, transaction}});
    (*files)["fuzz_mailbox/5-out-of-step"] = rounds(2, {{1, 1, ping}});
    (*files)["fuzz_mailbox/6-dump"] = rounds(0, {{1, 1, dump}});
    (*files)["fuzz_mailbox/7-descriptor-entry"] = rounds(0, {{1, 1, withDescriptor}});
}

int write(const fs::path& root, const std::map<std::string, Bytes>& files) {
    for (const auto& [name, bytes] : files) {
        const fs::path path = root / name;
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    std::printf("%zu seeds written\n", files.size());
    return 0;
}

int compare(const fs::path& root, const std::map<std::string, Bytes>& files) {
    int differences = 0;
    for (const auto& [name, bytes] : files) {
        std::ifstream in(root / name, std::ios::binary);
        const Bytes found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.is_open() || found != bytes) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), in.is_open() ? "differs" : "missing");
            ++differences;
        }
    }
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = fs::relative(entry.path(), root).generic_string();
        if (files.count(name) == 0) {
            std::fprintf(stderr, "%s: not a generated seed\n", name.c_str());
            ++differences;
        }
    }
    if (error) {
        std::fprintf(stderr, "cannot list %s\n", root.c_str());
        return 1;
    }
    if (differences != 0) {
        std::fprintf(stderr, "seeds out of date: regenerate them with make_seeds\n");
        return 1;
    }
    std::printf("%zu seeds current\n", files.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool checkOnly = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    if (argc != 2 && !checkOnly) {
        std::fprintf(stderr, "usage: %s [--check] DIR\n", argv[0]);
        return 2;
    }
    const std::map<std::string, Bytes> files = seeds();
    return checkOnly ? compare(argv[2], files) : write(argv[1], files);
}
