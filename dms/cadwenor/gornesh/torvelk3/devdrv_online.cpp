// Online device ids: the fifo lives from the device manager's start to its
// stop; ids and poll wake-ups come with the devices going online.
#include <linux/kfifo.h>

#include "devdrv_manager.h"
#include "devdrv_online.h"

// Outlives the manager record at the stop, so it is kept apart from it.
static struct kfifo devdrv_online_fifo;

int devdrv_manager_online_kfifo_alloc(void)
{
    return kfifo_alloc(&devdrv_online_fifo, DEVDRV_ONLINE_FIFO_SIZE, GFP_KERNEL);
}

void devdrv_manager_online_kfifo_free(void) { kfifo_free(&devdrv_online_fifo); }

__poll_t devdrv_manager_poll(struct file *filep, struct poll_table_struct *wait)
{
    (void)filep;
    (void)wait;
    return 0;
}
