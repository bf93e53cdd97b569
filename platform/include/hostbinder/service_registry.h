/*
 * Host-only: looking into the host's service registry (the directory behind
 * <android/binder_manager.h>) the way a device's `service list` looks into its service manager,
 * and the registry's rule for a private directory, for tools that keep files of their own.
 * A device offers none of this through the NDK.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the registry takes instance as a name: up to 127 characters of letters, digits and
 * "._-" in "/"-separated parts, none of them empty, "." or "..". */
bool ABinderHost_Registry_isValidInstance(const char* instance);

/* The registry directory in use now ($ABINDERHOST_SERVICE_DIR, else
 * $XDG_RUNTIME_DIR/binder-services, else <temporary directory>/binder-services-<uid>), created
 * with mode 0700 when its last component is missing. Its path goes to path (NUL-terminated,
 * truncated to size; may be null). STATUS_OK when it is usable; STATUS_PERMISSION_DENIED when it
 * is not a directory, is another user's or is open to others; STATUS_UNKNOWN_ERROR when it
 * cannot be made or opened. What is wrong goes to reason in the same way. */
binder_status_t ABinderHost_Registry_directory(char* path, size_t pathSize, char* reason,
                                               size_t reasonSize);

/* One entry of the registry: a name some process registered. Valid during the callback only. */
typedef struct ABinderHost_RegistryEntry {
    const char* instance;
    /* The interface descriptor of the binder registered; "" when it had no class. */
    const char* descriptor;
    /* The process that registered it. */
    pid_t pid;
    /* Whether that process still holds the name; a dead one's entry stays until the name is
     * registered again. */
    bool alive;
} ABinderHost_RegistryEntry;

/* Calls callback with each entry of the registry in use, in order of instance name; files that
 * are not entries are passed over. STATUS_OK, or the status ABinderHost_Registry_directory gives
 * for a directory that cannot be used (then callback is never called). */
binder_status_t ABinderHost_Registry_forEachEntry(
        void* context, void (*callback)(const ABinderHost_RegistryEntry* entry, void* context));

/* The registry's own check of a directory meant to be private: a directory (not a link to one)
 * of this user that group and others cannot enter. STATUS_OK; STATUS_PERMISSION_DENIED for one
 * that fails the check; STATUS_NAME_NOT_FOUND when nothing is at path; STATUS_UNKNOWN_ERROR when
 * it cannot be looked at. What is wrong goes to reason (NUL-terminated, truncated to size; may be
 * null), naming path. */
binder_status_t ABinderHost_checkPrivateDirectory(const char* path, char* reason,
                                                  size_t reasonSize);

#ifdef __cplusplus
}
#endif
