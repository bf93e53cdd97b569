// The shell-command transaction: a caller's three standard descriptors and its arguments, carried
// in one parcel to the class's shell-command hook, and the hook's status carried back. Descriptors
// travel as any parcel's do, so the transaction works in-process, through loopback remotes and
// across processes alike; the request layout is in docs/wire.md.
#include "hostbinder/shell_command.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binder_internal.h"
#include "guard.h"
#include "transport_dump_relay.h"
#include "transport_limits.h"

namespace hostbinder {

namespace {

constexpr int kStandardDescriptors = 3;

// A descriptor this side owns for the length of one command.
class OwnedDescriptor {
public:
    OwnedDescriptor() = default;
    ~OwnedDescriptor() {
        if (mFd >= 0) closeDescriptor(mFd);
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    void reset(int fd) {
        if (mFd >= 0) closeDescriptor(mFd);
        mFd = fd;
    }
    int get() const { return mFd; }

private:
    int mFd = -1;
};

struct ShellRequest {
    OwnedDescriptor fds[kStandardDescriptors];
    std::vector<std::string> args;
};

// STATUS_BAD_VALUE for anything but three descriptors and a string array of non-null strings
// that ends the request. What was read so far closes with the request on the way out.
binder_status_t readRequest(const AParcel& request, ShellRequest* into) {
    for (OwnedDescriptor& fd : into->fds) {
        int received = -1;
        if (request.readDescriptor(&received) != STATUS_OK || received < 0) {
            return STATUS_BAD_VALUE;
        }
        fd.reset(received);
    }
    int32_t count = 0;
    if (request.readInt32(&count) != STATUS_OK || count < 0 ||
        static_cast<size_t>(count) > request.remaining() / sizeof(int32_t)) {
        return STATUS_BAD_VALUE;
    }
    into->args.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        std::string arg;
        bool isNull = false;
        if (request.readString(&arg, &isNull) != STATUS_OK || isNull) return STATUS_BAD_VALUE;
        into->args.push_back(std::move(arg));
    }
    return request.remaining() == 0 ? STATUS_OK : STATUS_BAD_VALUE;
}

// True on a thread while a hook runs with relayed output. A command that hook passes on to
// another binder of this process writes into the same relays, which already bound what the
// caller can hold; relaying again would only add threads and a hop.
thread_local bool tOutputRelayed = false;

class RelayedScope {
public:
    RelayedScope() : mPrevious(tOutputRelayed) { tOutputRelayed = true; }
    ~RelayedScope() { tOutputRelayed = mPrevious; }
    RelayedScope(const RelayedScope&) = delete;
    RelayedScope& operator=(const RelayedScope&) = delete;

private:
    const bool mPrevious;
};

}  // namespace

binder_status_t serveShellCommand(AIBinder* binder, const AParcel& request, AParcel* reply) {
    // Whatever the hook calls from inside the command may hand descriptors back to its callers.
    takeCallerDescriptorsFlag();
    AIBinder_handleShellCommand hook = binder->getClass()->handleShellCommand;
    if (hook == nullptr) return STATUS_UNKNOWN_TRANSACTION;
    ShellRequest command;
    binder_status_t status = readRequest(request, &command);
    if (status != STATUS_OK) return status;
    std::vector<const char*> argv;
    argv.reserve(command.args.size() + 1);
    for (const std::string& arg : command.args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const auto argc = static_cast<uint32_t>(command.args.size());

    // A caller in another process could hand over a pipe it never reads and so keep this
    // thread in the hook's write for ever. Its output goes through relays instead, as a dump's
    // does: they give the caller's descriptors the peer time limit to take each chunk. A direct
    // call has nobody else's thread to hold, and the hook writes to the caller's descriptors.
    int in = command.fds[0].get();
    int out = command.fds[1].get();
    int err = command.fds[2].get();
    std::optional<transport::DumpRelay> outRelay;
    std::optional<transport::DumpRelay> errRelay;
    std::optional<RelayedScope> relayed;
    if (handlingTransaction() && !tOutputRelayed) {
        const int timeoutMs = transport::PeerTimeouts::fromEnvironment().sendMs;
        outRelay.emplace(out, timeoutMs);
        errRelay.emplace(err, timeoutMs);
        out = outRelay->input();
        err = errRelay->input();
        if (out < 0 || err < 0) return STATUS_NO_MEMORY;
        relayed.emplace();
    }
    const binder_status_t commandStatus =
            guardStatus([&] { return hook(binder, in, out, err, argv.data(), argc); });
    relayed.reset();
    // Both relays finish, so neither keeps writing after the reply.
    const bool outDelivered = !outRelay.has_value() || outRelay->finish();
    const bool errDelivered = !errRelay.has_value() || errRelay->finish();
    if (!outDelivered || !errDelivered) return STATUS_TIMED_OUT;
    return reply->writeInt32(commandStatus);
}

}  // namespace hostbinder

extern "C" binder_status_t ABinderHost_shellCommand(AIBinder* binder, int in, int out, int err,
                                                    const char* const* argv, uint32_t argc,
                                                    binder_status_t* commandStatus) {
    if (binder == nullptr || commandStatus == nullptr) return STATUS_UNEXPECTED_NULL;
    if (in < 0 || out < 0 || err < 0 || argc > INT32_MAX || (argc > 0 && argv == nullptr)) {
        return STATUS_BAD_VALUE;
    }
    for (uint32_t i = 0; i < argc; ++i) {
        if (argv[i] == nullptr) return STATUS_BAD_VALUE;
    }
    return hostbinder::guardStatus([&]() -> binder_status_t {
        hostbinder::ParcelPtr request(hostbinder::newParcel());
        if (!binder->acceptsDescriptors()) return STATUS_FDS_NOT_ALLOWED;
        binder_status_t status = STATUS_OK;
        for (int fd : {in, out, err}) {
            if ((status = request->writeDescriptor(fd)) != STATUS_OK) return status;
        }
        if ((status = request->writeInt32(static_cast<int32_t>(argc))) != STATUS_OK) return status;
        for (uint32_t i = 0; i < argc; ++i) {
            const size_t length = std::char_traits<char>::length(argv[i]);
            if (length > hostbinder::kMaxDataSize) return STATUS_BAD_VALUE;
            status = request->writeString(argv[i], static_cast<int32_t>(length));
            if (status != STATUS_OK) return status;
        }
        request->setPosition(0);
        hostbinder::ParcelPtr reply(hostbinder::newParcel());
        status = binder->transact(hostbinder::kShellCommandTransaction, *request, reply.get(), 0);
        if (status != STATUS_OK) return status;
        reply->setPosition(0);
        int32_t answered = STATUS_OK;
        if ((status = reply->readInt32(&answered)) != STATUS_OK) return status;
        *commandStatus = answered;
        return STATUS_OK;
    });
}
