// Driver base library: board and slot ids, scripted through
// "/var/lib/faldor/script" ("board_id", "slot_id", "board_ret", "slot_ret").
#ifndef FALDOR_DEVDRV_H
#define FALDOR_DEVDRV_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
int devdrv_get_board_id(uint32_t dev, uint32_t *boardId);
int devdrv_get_slot_id(uint32_t dev, uint32_t *slotId);
#ifdef __cplusplus
}
#endif
#endif
