/*
 * Gives list_head and hlist lists update and walk forms that let readers run beside a writer. An
 * update switches the forward chain with one release store, and the walk macros load those links
 * with acquire. The back links are written with plain stores and serve writers only, so readers
 * must not walk backwards. A removed entry may still be in a reader's hands, so its memory is
 * released only after a grace period.
 */
#pragma once
#include <linux/list.h>
#include <linux/rcupdate.h>

// Writers hold their own lock; readers walk inside rcu_read_lock. A new
// entry is published only once it is complete, and a removed entry keeps
// its `next`, so a reader standing on it goes on along the list.
static inline void __list_add_rcu(struct list_head *n, struct list_head *prev, struct list_head *next)
{
    n->next = next;
    n->prev = prev;
    // Readers can reach n from here on. When B goes between A and C, a reader sees A, C or A, B,
    // C, but never a B without its next.
    smp_store_release(&prev->next, n);
    next->prev = n;
}
static inline void list_add_rcu(struct list_head *n, struct list_head *head) { __list_add_rcu(n, head, head->next); }
// The list is circular, so head->prev is the tail; on an empty list it is head itself.
static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head) { __list_add_rcu(n, head->prev, head); }
// The link readers follow is stored with release, as the publishing store
// is, so a reader's acquire load pairs with it.
static inline void list_del_rcu(struct list_head *entry)
{
    entry->next->prev = entry->prev;
    smp_store_release(&entry->prev->next, entry->next);
    // Only prev is poisoned. Reusing the entry in another list before a grace period would rewrite
    // next and lead a reader standing on it into that list.
    entry->prev = LIST_POISON2;
}
static inline void list_replace_rcu(struct list_head *old, struct list_head *n)
{
    n->next = old->next;
    n->prev = old->prev;
    // One store swaps the entries: later readers find n, while a reader already on old goes on
    // through its unchanged next.
    smp_store_release(&n->prev->next, n);
    n->next->prev = n;
    old->prev = LIST_POISON2;
}
#define list_next_rcu(list) (*((struct list_head **)(&(list)->next)))
#define list_entry_rcu(ptr, type, member) container_of(READ_ONCE(ptr), type, member)
// The first link is loaded once and used for both the empty test and the result. With two loads, a
// removal in between could make the head itself pass for an entry.
#define list_first_or_null_rcu(ptr, type, member)                                   \
    ({                                                                              \
        struct list_head *__ptr = (ptr);                                            \
        struct list_head *__next = __atomic_load_n(&__ptr->next, __ATOMIC_ACQUIRE); \
        __ptr != __next ? list_entry(__next, type, member) : NULL;                  \
    })
// After a full walk pos is computed from the head and is no real entry, so it must not be used
// after the loop.
#define list_for_each_entry_rcu(pos, head, member, ...)                                               \
    for (pos = list_entry(__atomic_load_n(&(head)->next, __ATOMIC_ACQUIRE), __typeof__(*pos), member); \
         &pos->member != (head);                                                                       \
         pos = list_entry(__atomic_load_n(&pos->member.next, __ATOMIC_ACQUIRE), __typeof__(*pos), member))

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    smp_store_release(&h->first, n);
    // An empty bucket has no old first node whose back link needs to move.
    if (first)
        first->pprev = &n->next;
}
static inline void __hlist_del_rcu(struct hlist_node *n)
{
    struct hlist_node *next = n->next;
    struct hlist_node **pprev = n->pprev;
    // pprev is the address of the pointer that leads to n, either the head's first or the previous
    // node's next, so one store unlinks a node in any position.
    smp_store_release(pprev, next);
    if (next)
        next->pprev = pprev;
}
static inline void hlist_del_rcu(struct hlist_node *n)
{
    __hlist_del_rcu(n);
    // Marks the node as unhashed for writers while its next stays in place for readers.
    n->pprev = NULL;
}
static inline void hlist_del_init_rcu(struct hlist_node *n)
{
    // A second call finds pprev NULL and does nothing; hlist_del_rcu has no such test and needs a
    // node that is linked.
    if (!hlist_unhashed(n)) {
        __hlist_del_rcu(n);
        n->pprev = NULL;
    }
}
#define hlist_for_each_entry_rcu(pos, head, member, ...)                                             \
    for (pos = hlist_entry_safe(__atomic_load_n(&(head)->first, __ATOMIC_ACQUIRE), __typeof__(*(pos)), member); \
         pos; pos = hlist_entry_safe(__atomic_load_n(&(pos)->member.next, __ATOMIC_ACQUIRE), __typeof__(*(pos)), member))
