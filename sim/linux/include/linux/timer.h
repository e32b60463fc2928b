#pragma once
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/jiffies.h>

struct timer_list {
    struct list_head entry;
    unsigned long expires;
    void (*function)(struct timer_list *t);
    u32 flags;
    int pending;  // queued; whether its callback runs is the layer's to know
};
#define TIMER_DEFERRABLE 0x00080000
#define TIMER_PINNED 0x00100000
#define TIMER_IRQSAFE 0x00200000
#define TIMER_CPUMASK 0x0003FFFF

void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags);
#define from_timer(var, callback_timer, timer_fieldname) container_of(callback_timer, __typeof__(*var), timer_fieldname)
#define DEFINE_TIMER(name, fn) struct timer_list name = { { &name.entry, &name.entry }, 0, fn, 0, 0 }
void add_timer(struct timer_list *timer);
// Queues the timer to run on `cpu`: its callback sees smp_processor_id() ==
// cpu. The CPU stays with the timer (TIMER_PINNED) for later mod_timer calls.
void add_timer_on(struct timer_list *timer, int cpu);
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
int timer_pending(const struct timer_list *timer);
#define destroy_timer_on_stack(t) do { } while (0)
#define timer_setup_on_stack timer_setup
