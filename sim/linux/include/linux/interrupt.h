#pragma once
#include <linux/kernel.h>
#include <linux/preempt.h>
#include <linux/cpumask.h>

enum irqreturn { IRQ_NONE = 0, IRQ_HANDLED = 1, IRQ_WAKE_THREAD = 2 };
typedef enum irqreturn irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);
#define IRQF_SHARED 0x00000080
#define IRQF_ONESHOT 0x00002000
#define IRQF_TRIGGER_NONE 0x00000000
#define IRQF_TRIGGER_RISING 0x00000001
#define IRQF_TRIGGER_FALLING 0x00000002
#define IRQF_TRIGGER_HIGH 0x00000004
#define IRQF_TRIGGER_LOW 0x00000008
#define IRQF_NO_SUSPEND 0x00004000

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev);
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char *name, void *dev);
// Waits for a running handler of the line before returning.
const void *free_irq(unsigned int irq, void *dev_id);
void synchronize_irq(unsigned int irq);
// Waits for a running handler; the _nosync form does not.
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
// Keeps the mask by pointer, as the kernel does (the caller keeps it alive
// until the hint is cleared with a null mask); tests read it back with
// sim_irq_affinity_hint. -EINVAL for a line no handler was requested on.
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);

struct tasklet_struct {
    struct tasklet_struct *next;
    unsigned long state;
    atomic_t count;
    bool use_callback;
    void (*func)(unsigned long data);
    void (*callback)(struct tasklet_struct *t);
    unsigned long data;
};
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *));
void tasklet_schedule(struct tasklet_struct *t);
void tasklet_hi_schedule(struct tasklet_struct *t);
void tasklet_kill(struct tasklet_struct *t);
void tasklet_disable(struct tasklet_struct *t);
void tasklet_enable(struct tasklet_struct *t);
#define from_tasklet(var, t, field) container_of(t, __typeof__(*var), field)
