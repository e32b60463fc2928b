/*
 * Test control of the run-mode switch: every SetTrainMode call in order,
 * an injected result, and a reset to inference mode.
 */
#ifndef QUENLET_CONTROL_H
#define QUENLET_CONTROL_H

#include <cstdint>
#include <vector>

namespace quenlet {

// Modes handed to SetTrainMode, in call order (refused ones included).
std::vector<int32_t> TrainModeCalls();
// The next `times` calls answer result without changing the mode.
void FailSetTrainMode(int32_t result, int times = 1);
// Inference mode, no calls recorded, no failure pending.
void Reset();

} // namespace quenlet

#endif
