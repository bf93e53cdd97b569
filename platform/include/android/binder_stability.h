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

#ifdef __cplusplus
}
#endif
