#pragma once
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/jiffies.h>

struct timer_list {
    struct list_head entry;
    unsigned long expires;
    void (*function)(struct timer_list *t);
    u32 flags;
    int pending;
    int running;
};
#define TIMER_DEFERRABLE 0x00080000
#define TIMER_PINNED 0x00100000
#define TIMER_IRQSAFE 0x00200000

void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags);
#define from_timer(var, callback_timer, timer_fieldname) container_of(callback_timer, __typeof__(*var), timer_fieldname)
#define DEFINE_TIMER(name, fn) struct timer_list name = { { &name.entry, &name.entry }, 0, fn, 0, 0, 0 }
void add_timer(struct timer_list *timer);
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
int timer_pending(const struct timer_list *timer);
#define destroy_timer_on_stack(t) do { } while (0)
#define timer_setup_on_stack timer_setup
