/*
 * The training framework's run-mode switch as the device side offers it.
 * A caller that binds it weakly (so that it loads where the library is
 * absent) defines QUENLET_IMPORT as __attribute__((weak)) before including
 * this header; the address of an absent function is then null.
 */
#ifndef QUENLET_TRAIN_MODE_H
#define QUENLET_TRAIN_MODE_H

#include <stdint.h>

#ifndef QUENLET_IMPORT
#define QUENLET_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Training modes: 0 inference, 1 training. */
#define QUENLET_MODE_INFERENCE 0
#define QUENLET_MODE_TRAIN 1

/* Sets the process's run mode; 0 when accepted, 1 for an unknown mode. */
int32_t SetTrainMode(int32_t mode) QUENLET_IMPORT;
/* The run mode in force (QUENLET_MODE_INFERENCE until set). */
int32_t GetTrainMode(void) QUENLET_IMPORT;

#ifdef __cplusplus
}
#endif

#endif
