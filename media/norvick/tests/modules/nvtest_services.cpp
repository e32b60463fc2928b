// Services norvick binds at load: device-node registration, the
// partial-good information and the SoC type, with results set by
// parameters.
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/types.h>

static int soc_ret;
module_param(soc_ret, int, 0644);
static int soc_type = 3;
module_param(soc_type, int, 0644);
static int pg_calls;
static u64 pg_last_req;

int dms_register_dev_node(void *p)
{
    (void)p;
    return 7;
}
EXPORT_SYMBOL(dms_register_dev_node);
int hal_kernel_get_soc_type(u32 dev_id, u32 *type)
{
    if (soc_ret)
        return soc_ret;
    *type = (u32)soc_type + dev_id;
    return 0;
}
EXPORT_SYMBOL(hal_kernel_get_soc_type);
int sec_read_pg_info(u32 dev_id, u64 req, u64 *core_map)
{
    pg_calls++;
    pg_last_req = req;
    *core_map = 0xF0ull | dev_id;
    return 0;
}
EXPORT_SYMBOL(sec_read_pg_info);
int nvtest_pg_calls(u64 *last_req)
{
    *last_req = pg_last_req;
    return pg_calls;
}
EXPORT_SYMBOL(nvtest_pg_calls);

static int __init nvtest_services_init(void) { return 0; }
static void __exit nvtest_services_exit(void) {}
module_init(nvtest_services_init);
module_exit(nvtest_services_exit);
MODULE_LICENSE("GPL");
