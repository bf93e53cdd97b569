// File descriptors in parcels. An item is the non-null marker (int32 0 for none, 1 for one) and,
// after a 1, the int32 index of the descriptor in the parcel's descriptor table. The table owns
// its descriptors: a write stores a duplicate of the caller's, a read hands out a duplicate of the
// table's, and deleting or resetting the parcel closes them. Nothing here knows about processes: a
// transport carries the table beside the bytes (parcel_internal.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guard.h"
#include "parcel_internal.h"

using hostbinder::guardStatus;
using hostbinder::kMaxDescriptors;

namespace hostbinder {

int duplicateDescriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// EINTR on close still closes the descriptor on Linux; retrying could close another thread's.
void closeDescriptor(int fd) { ::close(fd); }

}  // namespace hostbinder

namespace {

// A descriptor this process cannot duplicate: not open (the caller's mistake), or none left.
binder_status_t duplicateFailure(int error) {
    return error == EBADF ? STATUS_BAD_VALUE : STATUS_NO_MEMORY;
}

constexpr int32_t kNoDescriptor = 0;
constexpr int32_t kDescriptorFollows = 1;

}  // namespace

void AParcel::closeDescriptors() {
    for (int fd : mFds) hostbinder::closeDescriptor(fd);
    mFds.clear();
    mFdOffsets.clear();
}

binder_status_t AParcel::writeDescriptor(int fd) {
    if (fd == -1) return writeInt32(kNoDescriptor);
    if (fd < 0) return STATUS_BAD_VALUE;
    if (!mAllowFds) return STATUS_FDS_NOT_ALLOWED;
    if (mFds.size() >= kMaxDescriptors) return STATUS_NO_MEMORY;
    // Table room first and the item as one reservation, so that a failure leaves nothing behind.
    mFds.reserve(mFds.size() + 1);
    mFdOffsets.reserve(mFds.size() + 1);
    int copy = hostbinder::duplicateDescriptor(fd);
    if (copy < 0) return duplicateFailure(errno);
    uint8_t* room = nullptr;
    binder_status_t status = reserve(2 * sizeof(int32_t), &room, 2 * sizeof(int32_t));
    if (status != STATUS_OK) {
        hostbinder::closeDescriptor(copy);
        return status;
    }
    const int32_t item[2] = {kDescriptorFollows, static_cast<int32_t>(mFds.size())};
    std::memcpy(room, item, sizeof(item));
    mFdOffsets.push_back(static_cast<int32_t>(room - mData.data()) + 4);
    mFds.push_back(copy);
    return STATUS_OK;
}

binder_status_t AParcel::readDescriptor(int* fd) const {
    int32_t marker = 0;
    binder_status_t status = readInt32(&marker);
    if (status != STATUS_OK) return status;
    if (marker == kNoDescriptor) {
        *fd = -1;
        return STATUS_OK;
    }
    int32_t index = 0;
    if ((status = readInt32(&index)) != STATUS_OK) return status;
    if (index < 0 || static_cast<size_t>(index) >= mFds.size()) return STATUS_BAD_VALUE;
    int copy = hostbinder::duplicateDescriptor(mFds[static_cast<size_t>(index)]);
    if (copy < 0) return STATUS_NO_MEMORY;
    *fd = copy;
    return STATUS_OK;
}

binder_status_t AParcel::assignDescriptors(std::span<const int> fds,
                                           std::span<const int32_t> offsets) {
    auto closeAll = [&] {
        for (int fd : fds) hostbinder::closeDescriptor(fd);
    };
    if (fds.size() > kMaxDescriptors || (!offsets.empty() && offsets.size() != fds.size())) {
        closeAll();
        return STATUS_BAD_VALUE;
    }
    try {
        std::vector<int> table(fds.begin(), fds.end());
        std::vector<int32_t> where(offsets.begin(), offsets.end());
        if (where.empty()) where.assign(table.size(), hostbinder::kUnknownOffset);
        closeDescriptors();
        mFds = std::move(table);
        mFdOffsets = std::move(where);
    } catch (...) {
        closeAll();
        throw;
    }
    return STATUS_OK;
}

extern "C" {

binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return parcel->writeDescriptor(fd); });
}

binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd) {
    if (parcel == nullptr || fd == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return parcel->readDescriptor(fd); });
}

bool AParcel_getAllowFds(const AParcel* parcel) {
    return parcel != nullptr && parcel->allowsDescriptors();
}

}  // extern "C"
