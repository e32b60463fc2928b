#include "aicpu_sim_journal.h"
#include "faldor_devdrv.h"

#include <string>

namespace {
int Answer(const char *what, const char *retKey, uint32_t dev, uint32_t *out)
{
    int r = static_cast<int>(sim_journal::Scripted("faldor", retKey, 0));
    *out = static_cast<uint32_t>(sim_journal::Scripted("faldor", what, 0));
    sim_journal::Append("faldor", std::string(what) + " dev=" + std::to_string(dev) + " -> " + std::to_string(r));
    return r;
}
} // namespace

extern "C" int devdrv_get_board_id(uint32_t dev, uint32_t *boardId) { return Answer("board_id", "board_ret", dev, boardId); }
extern "C" int devdrv_get_slot_id(uint32_t dev, uint32_t *slotId) { return Answer("slot_id", "slot_ret", dev, slotId); }
