// The host-only view of the registry (hostbinder/service_registry.h): what is registered, and the
// registry's rule for a private directory, for tools that must not write either of them again.
#include <hostbinder/service_registry.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "guard.h"
#include "service_registry.h"

namespace {

using namespace hostbinder::registry;

// Turns the registry's C++ results into C statuses, caller-owned buffers and callbacks. The
// directory calls obtain a Directory, whose fault picks the returned status and whose reason text
// goes out through copyOut where the caller can receive it. Enumeration goes on to the entries
// only when there is no fault. Nothing is kept here between calls.
void copyOut(const std::string& text, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    // One byte is held back for the terminator: with size 4, "abcdef" becomes "abc" and a null.
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

binder_status_t statusOf(DirectoryFault fault) {
    switch (fault) {
        case DirectoryFault::kNone: return STATUS_OK;
        case DirectoryFault::kNotPrivate: return STATUS_PERMISSION_DENIED;
        case DirectoryFault::kMissing: return STATUS_NAME_NOT_FOUND;
        case DirectoryFault::kUnusable: return STATUS_UNKNOWN_ERROR;
    }
    // Reached only by a value outside the enumerators.
    return STATUS_UNKNOWN_ERROR;
}

}  // namespace

extern "C" {

bool ABinderHost_Registry_isValidInstance(const char* instance) {
    return validInstance(instance);
}

binder_status_t ABinderHost_Registry_directory(char* path, size_t pathSize, char* reason,
                                               size_t reasonSize) {
    return hostbinder::guardStatus([&] {
        const Directory directory = openDirectory();
        // Both texts are copied before the fault is looked at, so a failing call fills them too; a
        // caller may pass null for either.
        copyOut(directory.path, path, pathSize);
        copyOut(directory.reason, reason, reasonSize);
        // A missing directory here is one that could not be created: not usable.
        return directory.fault == DirectoryFault::kMissing ? STATUS_UNKNOWN_ERROR
                                                           : statusOf(directory.fault);
    });
}

binder_status_t ABinderHost_Registry_forEachEntry(
        void* context, void (*callback)(const ABinderHost_RegistryEntry* entry, void* context)) {
    if (callback == nullptr) return STATUS_UNEXPECTED_NULL;
    return hostbinder::guardStatus([&] {
        const Directory directory = openDirectory();
        // Unlike checkPrivateDirectory, a missing directory is STATUS_UNKNOWN_ERROR here, not
        // STATUS_NAME_NOT_FOUND.
        if (directory.fault != DirectoryFault::kNone) {
            return directory.fault == DirectoryFault::kNotPrivate ? STATUS_PERMISSION_DENIED
                                                                  : STATUS_UNKNOWN_ERROR;
        }
        for (const Entry& entry : entries(directory)) {
            // The view lasts one iteration and borrows its strings from entry, so a callback must
            // copy what it keeps.
            const ABinderHost_RegistryEntry view{entry.instance.c_str(), entry.descriptor.c_str(),
                                                 entry.pid, entry.alive};
            callback(&view, context);
        }
        // Also the answer for no entries, with the callback never run.
        return STATUS_OK;
    });
}

binder_status_t ABinderHost_checkPrivateDirectory(const char* path, char* reason,
                                                  size_t reasonSize) {
    if (path == nullptr) return STATUS_UNEXPECTED_NULL;
    return hostbinder::guardStatus([&] {
        const Directory directory = checkPrivate(path);
        copyOut(directory.reason, reason, reasonSize);
        return statusOf(directory.fault);
    });
}

}  // extern "C"
