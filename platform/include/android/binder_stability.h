/* Stability of binders: which partition's interfaces a binder may be used across. */
#pragma once

#include <android/binder_ibinder.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* Set on every transaction of an interface that is stable across the vendor boundary. */
    FLAG_PRIVATE_VENDOR = 0x10000000,
};

/* Marks a local binder as part of the stable vendor interface. */
void AIBinder_markVintfStability(AIBinder* binder);
/* Marks a local binder as stable within the vendor partition. */
void AIBinder_markVendorStability(AIBinder* binder);
/* Drops a local binder's stability to the partition it was built in. */
void AIBinder_forceDowngradeToLocalStability(AIBinder* binder);
/* Stability is recorded here and not enforced (no partitions): see docs/device-differences.md. */

#ifdef __cplusplus
}
#endif
