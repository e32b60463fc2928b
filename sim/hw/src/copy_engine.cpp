// The copy engine: copies (or fills) a buffer of the bound process through
// the core's DMA port.
#include <hw/copy_engine.h>

#include <vector>

namespace {

// Runs one accepted start. The parameters come from the registers as latched at that start, so a
// driver may already be programming the next task.
hw_engine_result copy_task(void *, hw_engine_task *t)
{
    uint32_t len = hw_engine_reg(t, HW_COPY_LEN);
    uint32_t mode = hw_engine_reg(t, HW_COPY_MODE);
    uint64_t src = hw_engine_reg64(t, HW_COPY_SRC_LO, HW_COPY_SRC_HI);
    uint64_t dst = hw_engine_reg64(t, HW_COPY_DST_LO, HW_COPY_DST_HI);
    hw_engine_set_reg(t, HW_COPY_DONE_BYTES, 0);
    // Covers the two rejections below, which cost the setup time alone. The later call replaces
    // this value rather than adding to it.
    hw_engine_task_cycles(t, HW_COPY_SETUP_CYCLES);
    // A zero length is an error, not an empty copy. The upper bound also limits the buffer
    // allocated below.
    if (!len || len > HW_COPY_MAX_LEN) {
        hw_engine_task_error(t, HW_COPY_ERR_LEN);
        return HW_ENGINE_ERROR;
    }
    if (mode > 1) {
        hw_engine_task_error(t, HW_COPY_ERR_MODE);
        return HW_ENGINE_ERROR;
    }
    // The data time is rounded up to whole cycles: at 16 bytes per cycle, for instance, 17 bytes
    // would take 2.
    hw_engine_task_cycles(t, HW_COPY_SETUP_CYCLES + (len + HW_COPY_BYTES_PER_CYCLE - 1) / HW_COPY_BYTES_PER_CYCLE);
    std::vector<uint8_t> buf(len, (uint8_t)hw_engine_reg(t, HW_COPY_PATTERN));
    // Mode 1 skips the read, so the pattern byte filling buf is what goes out; in mode 0 the read
    // overwrites it. A failed read skips the write, and the done count stays 0.
    if ((mode == 0 && hw_engine_dma_read(t, src, buf.data(), len)) || hw_engine_dma_write(t, dst, buf.data(), len)) {
        hw_engine_task_error(t, HW_COPY_ERR_BUS);
        return HW_ENGINE_ERROR;
    }
    hw_engine_set_reg(t, HW_COPY_DONE_BYTES, len);
    return HW_ENGINE_DONE;
}

}  // namespace

hw_engine_regmap hw_copy_regmap(void)
{
    hw_engine_regmap r{};
    r.stride = HW_COPY_STRIDE;
    r.start = HW_COPY_START;
    r.start_bit = 1;
    r.reset = HW_COPY_RESET;
    r.reset_bit = 1;
    r.status = HW_COPY_STATUS;
    r.st_busy = HW_COPY_ST_BUSY;
    r.st_done = HW_COPY_ST_DONE;
    r.st_error = HW_COPY_ST_ERROR;
    r.st_need_reset = HW_COPY_ST_NEED_RESET;
    r.st_clock_on = HW_COPY_ST_CLOCK_ON;
    r.int_raw = HW_COPY_INT_RAW;
    r.int_mask = HW_COPY_INT_EN;
    r.int_clear = HW_COPY_INT_CLR;
    r.int_normal = HW_COPY_INT_DONE;
    r.int_error = HW_COPY_INT_ERR;
    r.int_bus_error = HW_COPY_INT_BUS;
    r.mask_enables = true;
    r.cycles = HW_COPY_CYCLES;
    r.error = HW_COPY_ERR_CODE;
    r.clock = HW_COPY_CLK_EN;
    r.clock_bit = 1;
    r.ssid = HW_COPY_SSID;
    return r;
}

hw_engine_model *hw_copy_create(const char *name, uint64_t phys, unsigned n, uint32_t first_id,
                                const hw_engine_core_desc *cores, const hw_engine_env &env)
{
    hw_engine_config cfg{};
    cfg.name = name;
    cfg.phys = phys;
    cfg.cores = n;
    cfg.first_id = first_id;
    cfg.core = cores;
    cfg.map = hw_copy_regmap();
    cfg.ops.task = copy_task;
    cfg.env = env;
    // The engine keeps the name pointer for its log messages, so the string must outlive the
    // model.
    return hw_engine_create(cfg);
}
