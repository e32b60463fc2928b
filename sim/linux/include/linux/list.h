/*
 * Intrusive lists: the links sit inside the caller's structures, and container_of turns a link
 * back into its entry. The list_head kind is a circle through a head that belongs to no entry, so
 * insertion and removal need no null checks, and an empty head points to itself. The hlist kind
 * ends in null and has a one-pointer head. Nothing here locks or allocates; callers serialise
 * changes and own the entries.
 */
#pragma once
#include <linux/kernel.h>

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)
#define LIST_POISON1 ((struct list_head *)0x100)
#define LIST_POISON2 ((struct list_head *)0x122)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
    WRITE_ONCE(list->next, list);
    list->prev = list;
}
/* Links n between two neighbours that must be adjacent. prev->next is written last, once n's own
   links are set. On an empty list prev and next are both the head, and the same four stores still
   close the circle. */
static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next)
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    WRITE_ONCE(prev->next, n);
}
static inline void list_add(struct list_head *n, struct list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *head) { __list_add(n, head->prev, head); }
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}
static inline void __list_del_entry(struct list_head *entry) { __list_del(entry->prev, entry->next); }
/* The entry's links become low non-null poison values, so following them or deleting the entry
   twice normally faults instead of quietly damaging a list. list_empty on a deleted entry is
   false; use list_del_init where that test or a second delete may follow. */
static inline void list_del(struct list_head *entry)
{
    __list_del_entry(entry);
    entry->next = LIST_POISON1;
    entry->prev = LIST_POISON2;
}
static inline void list_del_init(struct list_head *entry)
{
    __list_del_entry(entry);
    INIT_LIST_HEAD(entry);
}
static inline void list_move(struct list_head *l, struct list_head *head)
{
    __list_del_entry(l);
    list_add(l, head);
}
static inline void list_move_tail(struct list_head *l, struct list_head *head)
{
    __list_del_entry(l);
    list_add_tail(l, head);
}
/* Puts n in old's place and leaves old's own links stale. The order matters when old is an empty
   head: the second store sets old->prev to n, so n->prev then reads back n and the last store
   makes n an empty list too. */
static inline void list_replace(struct list_head *old, struct list_head *n)
{
    n->next = old->next;
    n->next->prev = n;
    n->prev = old->prev;
    n->prev->next = n;
}
static inline int list_empty(const struct list_head *head) { return READ_ONCE(head->next) == head; }
static inline int list_is_last(const struct list_head *l, const struct list_head *head) { return l->next == head; }
/* With exactly one entry both head links point at it; an empty head also has equal links, hence
   the first test. */
static inline int list_is_singular(const struct list_head *head) { return !list_empty(head) && head->next == head->prev; }
/* The list must not be empty: first would then be its head itself, which would be linked into the
   target. The old head keeps stale links, so the callers reinitialise it. */
static inline void __list_splice(const struct list_head *list, struct list_head *prev, struct list_head *next)
{
    struct list_head *first = list->next, *last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}
static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head, head->next);
        INIT_LIST_HEAD(list);
    }
}
static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) (!list_empty(ptr) ? list_first_entry(ptr, type, member) : NULL)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
/* After a full pass pos is computed from the head and is not a real entry; do not use it after the
   loop unless the body broke out. The body must not remove pos, as the step reads its links. */
#define list_for_each_entry(pos, head, member)                                     \
    for (pos = list_first_entry(head, __typeof__(*pos), member); &pos->member != (head); \
         pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                            \
    for (pos = list_last_entry(head, __typeof__(*pos), member); &pos->member != (head); \
         pos = list_prev_entry(pos, member))
/* n is fetched before the body runs, so the body may delete or free pos, but not the entry n
   refers to. */
#define list_for_each_entry_safe(pos, n, head, member)                               \
    for (pos = list_first_entry(head, __typeof__(*pos), member), n = list_next_entry(pos, member); \
         &pos->member != (head); pos = n, n = list_next_entry(n, member))

#define HLIST_HEAD_INIT { .first = NULL }
#define HLIST_HEAD(name) struct hlist_head name = { .first = NULL }
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = NULL)
static inline void INIT_HLIST_NODE(struct hlist_node *h)
{
    h->next = NULL;
    h->pprev = NULL;
}
static inline int hlist_unhashed(const struct hlist_node *h) { return !h->pprev; }
static inline int hlist_empty(const struct hlist_head *h) { return !READ_ONCE(h->first); }
/* pprev holds the address of the pointer that leads to this node, either the head's first or the
   previous node's next, so removal needs neither the head nor a special case for the first node. */
static inline void __hlist_del(struct hlist_node *n)
{
    struct hlist_node *next = n->next;
    struct hlist_node **pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (next)
        next->pprev = pprev;
}
static inline void hlist_del(struct hlist_node *n)
{
    __hlist_del(n);
    n->next = NULL;
    n->pprev = NULL;
}
/* Does nothing on a node that is not on a list, which hlist_del would crash on through its null
   pprev. */
static inline void hlist_del_init(struct hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}
static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *first = h->first;
    n->next = first;
    if (first)
        first->pprev = &n->next;
    WRITE_ONCE(h->first, n);
    n->pprev = &h->first;
}
#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
/* Keeps null as null rather than offsetting it, which is what ends the hlist loops. ptr is
   evaluated once. */
#define hlist_entry_safe(ptr, type, member) \
    ({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? hlist_entry(____ptr, type, member) : NULL; })
#define hlist_for_each_entry(pos, head, member)                                   \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos; \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_safe(pos, n, head, member)                            \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);           \
         pos && ({ n = pos->member.next; 1; });                                     \
         pos = hlist_entry_safe(n, __typeof__(*pos), member))
