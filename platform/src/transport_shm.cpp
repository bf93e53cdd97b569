#include "transport_shm.h"

#include "copy_bytes.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace hostbinder::transport::shm {

namespace {

constexpr unsigned kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

Control* control(uint8_t* mailbox) { return reinterpret_cast<Control*>(mailbox); }
uint8_t* frameBytes(uint8_t* mailbox) { return mailbox + kControlBytes; }

std::atomic_ref<uint32_t> field(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

// Distance from b to a in a sequence that wraps: positive when a is ahead.
int32_t ahead(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// The region is mapped by two processes: the futex is a shared one, never FUTEX_PRIVATE_FLAG.
void futexWait(uint32_t* word, uint32_t expected, int timeoutMs) {
    timespec timeout{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1'000'000};
    ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void futexWake(uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// CPUs this thread may run on, looked at again every few hundred waits: a thread pinned (or a
// process moved) to fewer CPUs spins by the old figure only that long, and the system call is
// not paid on every wait.
int allowedCpus() {
    struct Cached {
        int cpus = 1;
        unsigned untilNextLook = 0;
    };
    thread_local Cached cached;
    if (cached.untilNextLook-- == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        cached.cpus = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
        cached.untilNextLook = 256;
    }
    return cached.cpus;
}

std::atomic<int> gSpinning{0};

constexpr int64_t kSpinBeforeYieldNs = 4'000;

}  // namespace

// --- region ----------------------------------------------------------------------------------

Region::~Region() {
    ::munmap(mBase, kRegionSize);
    if (mFd >= 0) ::close(mFd);
}

void Region::dropResidentPages() { ::madvise(mBase, kRegionSize, MADV_DONTNEED); }

std::unique_ptr<Region> Region::create(const char** why) {
    const int fd = ::memfd_create("abinderhost-mailboxes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        *why = "shared memory: no memfd";
        return nullptr;
    }
    if (::ftruncate(fd, kRegionSize) != 0 || ::fcntl(fd, F_ADD_SEALS, kRequiredSeals) != 0) {
        ::close(fd);
        *why = "shared memory: the region could not be sized and sealed";
        return nullptr;
    }
    void* base = ::mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        ::close(fd);
        *why = "shared memory: the region could not be mapped";
        return nullptr;
    }
    auto* region = new (std::nothrow) Region(fd, static_cast<uint8_t*>(base));
    if (region == nullptr) {
        ::munmap(base, kRegionSize);
        ::close(fd);
        *why = "shared memory: no memory";
    }
    return std::unique_ptr<Region>(region);
}

const char* checkRegion(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "shared memory: not a memfd";
    // Only a memfd made with MFD_ALLOW_SEALING takes these seals: other files either refuse
    // F_GET_SEALS or come with F_SEAL_SEAL alone.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0) return "shared memory: not a memfd";
    if ((static_cast<unsigned>(seals) & kRequiredSeals) != kRequiredSeals) {
        return "shared memory: the region is not sealed against resizing";
    }
    if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) {
        return "shared memory: the region is sealed against writing";
    }
    // Sealed, so the size read now is the size for good.
    if (st.st_size != static_cast<off_t>(kRegionSize)) return "shared memory: a region of the wrong size";
    return nullptr;
}

std::unique_ptr<Region> Region::adopt(int fd, const char** why) {
    if (const char* refused = checkRegion(fd)) {
        ::close(fd);
        *why = refused;
        return nullptr;
    }
    void* base = ::mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) {
        *why = "shared memory: the region could not be mapped";
        return nullptr;
    }
    auto* region = new (std::nothrow) Region(-1, static_cast<uint8_t*>(base));
    if (region == nullptr) {
        ::munmap(base, kRegionSize);
        *why = "shared memory: no memory";
    }
    return std::unique_ptr<Region>(region);
}

// --- sender ----------------------------------------------------------------------------------

bool Sender::suits(const FrameHeader& header, size_t fds) {
    if (fds != 0 || header.length > kMaxMailboxBody) return false;
    switch (static_cast<FrameKind>(header.kind)) {
        case FrameKind::Transaction:
        case FrameKind::Reply:
        case FrameKind::Release:
        case FrameKind::Ack:
            return true;
        default:
            return false;
    }
}

bool Sender::post(const FrameHeader& header, std::span<const std::span<const uint8_t>> parts) {
    if (!suits(header, 0)) return false;
    Control* c = control(mMailbox);
    // The receiver empties the slot once it has copied the frame out; until then the next
    // frame goes on the socket, in sequence all the same.
    if (field(c->slot).load(std::memory_order_acquire) != 0) return false;
    size_t total = 0;
    for (const auto& part : parts) total += part.size();
    if (total != header.length) return false;
    uint8_t* at = frameBytes(mMailbox);
    std::memcpy(at, &header, sizeof(header));
    at += sizeof(header);
    for (const auto& part : parts) {
        hostbinder::copyBytes(at, part.data(), part.size());
        at += part.size();
    }
    const uint32_t number = ++mSequence;
    field(c->slot).store(number, std::memory_order_release);
    field(c->sequence).store(number, std::memory_order_seq_cst);
    return true;
}

void Sender::noteSocketFrame() {
    field(control(mMailbox)->sequence).store(++mSequence, std::memory_order_seq_cst);
}

Wake Sender::wake() {
    Control* c = control(mMailbox);
    // Sequentially consistent with the store of the sequence and with the receiver's announce
    // and its look at the sequence after it: one of the two sees the other.
    switch (static_cast<Presence>(field(c->presence).load(std::memory_order_seq_cst))) {
        case Presence::Spinning:
            return Wake::None;
        case Presence::Sleeping:
            futexWake(&c->sequence);
            return Wake::Futex;
        default:
            // Away, or a value the peer made up: the doorbell reaches a receiver in any state.
            return Wake::Doorbell;
    }
}

bool Sender::ringBell() {
    // Sequentially consistent with the receiver's clearing of the bell and its look at the
    // sequence after it: a frame that finds the bell still set is seen there.
    return field(control(mMailbox)->bell).exchange(1, std::memory_order_seq_cst) == 0;
}

// --- receiver --------------------------------------------------------------------------------

Receiver::Next Receiver::next() {
    Control* c = control(mMailbox);
    // Sequentially consistent: a receiver that has just announced where it is must see every
    // frame published before its sender could see the announcement.
    const uint32_t sent = field(c->sequence).load(std::memory_order_seq_cst);
    const int32_t waiting = ahead(sent, mReceived);
    if (waiting == 0) return Next::None;
    if (waiting < 0) {
        mEndReason = "malformed frame: the shared sequence went back";
        return Next::Bad;
    }
    const uint32_t slot = field(c->slot).load(std::memory_order_acquire);
    if (slot == mReceived + 1) return Next::Mailbox;
    // The receiver empties the slot before it counts the frame, so a number it has counted is
    // the peer's invention. One beyond the sequence read above is a later frame being published
    // (the sender fills the slot before it raises the sequence): either way the next frame is
    // not in the mailbox but on the socket.
    if (slot != 0 && ahead(slot, mReceived) <= 0) {
        mEndReason = "malformed frame: a mailbox frame out of sequence";
        return Next::Bad;
    }
    return Next::Socket;
}

ReceiveResult Receiver::take(Frame* frame) {
    switch (next()) {
        case Next::Mailbox:
            break;
        case Next::Bad:
            return ReceiveResult::Ended;
        case Next::None:
        case Next::Socket:
            return ReceiveResult::Partial;
    }
    const uint8_t* bytes = frameBytes(mMailbox);
    // One copy of the header, checked and used from here on: the peer may rewrite the region's
    // meanwhile.
    FrameHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    bool takesFds = false;
    if (const char* refused = checkHeader(header, mMaxData, 0, &takesFds)) return bad(refused);
    switch (static_cast<FrameKind>(header.kind)) {
        case FrameKind::Transaction:
        case FrameKind::Reply:
        case FrameKind::Release:
        case FrameKind::Ack:
            break;
        default:
            return bad("malformed frame: a kind the mailbox does not carry");
    }
    if (header.length > kMaxMailboxBody) return bad("malformed frame: larger than the mailbox");
    try {
        mBody.reserve(header.length);
    } catch (const std::bad_alloc&) {
        return bad("limit: no memory for a frame");
    }
    hostbinder::copyBytes(mBody.data(), bytes + sizeof(header), header.length);
    mBody.setSizeWithinCapacity(header.length);
    // The frame is out: the sender may fill the mailbox again.
    field(control(mMailbox)->slot).store(0, std::memory_order_release);
    ++mReceived;

    frame->header = header;
    frame->body = std::span<const uint8_t>(mBody.data(), header.length);
    frame->bodyBuffer = nullptr;
    frame->fds.closeAll();
    uint32_t binders = 0;
    // No descriptor travels in the region: any descriptor entry names one that never came.
    if (const char* refused = checkObjects(header, frame->objectBytes(), takesFds, 0, &binders)) {
        return bad(refused);
    }
    frame->binderCount = binders;
    return ReceiveResult::Frame;
}

void Receiver::announce(Presence presence) {
    field(control(mMailbox)->presence).store(static_cast<uint32_t>(presence),
                                             std::memory_order_seq_cst);
}

void Receiver::sleep(int timeoutMs) {
    Control* c = control(mMailbox);
    announce(Presence::Sleeping);
    const uint32_t sent = field(c->sequence).load(std::memory_order_seq_cst);
    if (sent != mReceived) return;
    // The kernel compares the word with what this side last saw before it sleeps: a frame
    // published since wakes it at once.
    futexWait(&c->sequence, sent, timeoutMs);
}

void Receiver::heardBell() {
    field(control(mMailbox)->bell).store(0, std::memory_order_seq_cst);
}

void Receiver::wakeSleepers() { futexWake(&control(mMailbox)->sequence); }

bool Receiver::spin(int64_t budgetNs) {
    if (budgetNs <= 0) return false;
    Control* c = control(mMailbox);
    const int64_t start = nowNs();
    const int64_t until = start + budgetNs;
    const int64_t yieldFrom = start + kSpinBeforeYieldNs;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (field(c->sequence).load(std::memory_order_acquire) != mReceived) return true;
            relax();
        }
        const int64_t now = nowNs();
        if (now >= until) return false;
        // The thread this one woke last (its peer, through the socket or the futex) is often
        // queued on this very CPU, behind the spinner, until the scheduler's next tick: past the
        // first microseconds, the spinner stands aside for whatever else may run here.
        if (now >= yieldFrom) ::sched_yield();
    }
}

// --- spinning --------------------------------------------------------------------------------

SpinTicket::SpinTicket() {
    const int cpus = allowedCpus();
    if (cpus < 2) return;
    // One CPU stays for the peer that is to answer.
    if (gSpinning.fetch_add(1, std::memory_order_relaxed) < cpus - 1) {
        mGranted = true;
    } else {
        gSpinning.fetch_sub(1, std::memory_order_relaxed);
    }
}

SpinTicket::~SpinTicket() {
    if (mGranted) gSpinning.fetch_sub(1, std::memory_order_relaxed);
}

void SpinBudget::record(int64_t waitedNs) {
    waitedNs = std::max<int64_t>(waitedNs, 0);
    mAverageNs = mAverageNs == 0 ? waitedNs : (3 * mAverageNs + waitedNs) / 4;
    if (waitedNs <= kMaxSpinNs) {
        mMisses = 0;
        mBudgetNs = std::clamp<int64_t>(4 * mAverageNs, 10'000, kMaxSpinNs);
    } else if (++mMisses >= 2) {
        // Two slow replies in a row: spinning only burns the CPU the peer may need.
        mBudgetNs = 0;
    } else {
        mBudgetNs /= 2;
    }
}

}  // namespace hostbinder::transport::shm

namespace hostbinder::transport {

bool sharedMemoryFromEnvironment() {
    const char* text = std::getenv(kSharedMemoryVariable);
    // On unless turned off: an end that keeps to the socket needs to say so.
    return text == nullptr || std::strcmp(text, "0") != 0;
}

}  // namespace hostbinder::transport
