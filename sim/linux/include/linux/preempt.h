#pragma once
#include <linux/types.h>

// Execution context of the calling thread. Spin locks raise the preemption
// count; interrupt handlers run with the hard-interrupt mark, timers and
// tasklets with the soft-interrupt mark.
void preempt_disable(void);
void preempt_enable(void);
int preempt_count(void);
bool in_interrupt(void);
bool in_irq(void);
bool in_softirq(void);
bool in_serving_softirq(void);
bool in_task(void);
bool in_atomic(void);
#define in_hardirq() in_irq()
#define preempt_enable_no_resched() preempt_enable()

unsigned long __sim_local_irq_save(void);
void __sim_local_irq_restore(unsigned long flags);
void local_irq_disable(void);
void local_irq_enable(void);
bool irqs_disabled(void);
#define local_irq_save(flags) do { (flags) = __sim_local_irq_save(); } while (0)
#define local_irq_restore(flags) __sim_local_irq_restore(flags)
void local_bh_disable(void);
void local_bh_enable(void);
