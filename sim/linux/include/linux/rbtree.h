/*
 * Keeps nodes embedded in the caller's own structs in a balanced search tree, with rb_entry
 * leading from a node back to its struct. The cached root also remembers the leftmost node, so the
 * smallest entry is found without a descent. That pointer stays right only while inserts and
 * erases on such a tree go through the _cached helpers.
 */
#pragma once
#include <linux/kernel.h>

// Red-black tree with the kernel's interface: callers do the ordered descent
// themselves, link the new node with rb_link_node and rebalance with
// rb_insert_color.
struct rb_node {
    unsigned long __rb_parent_color;  // parent pointer | colour bit (1 = black)
    struct rb_node *rb_right;
    struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
    struct rb_node *rb_node;
};

struct rb_root_cached {
    struct rb_root rb_root;
    struct rb_node *rb_leftmost;
};

#define RB_ROOT ((struct rb_root){NULL})
#define RB_ROOT_CACHED ((struct rb_root_cached){{NULL}, NULL})
// Node alignment leaves the low address bits free for the colour. A black node whose parent is at
// 0x1000 stores 0x1001, and the mask gives 0x1000 back.
#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
// Keeps NULL as NULL, where plain rb_entry would subtract the member offset from it; ptr is
// evaluated once.
#define rb_entry_safe(ptr, type, member) \
    ({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? rb_entry(____ptr, type, member) : NULL; })
#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == NULL)
// A cleared node points to itself.
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
void rb_replace_node(struct rb_node *victim, struct rb_node *n, struct rb_root *root);

static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
    // The colour bit is left clear, so a new node starts red; rb_insert_color must follow to
    // restore the balance.
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = NULL;
    *rb_link = node;
}
static inline void rb_insert_color_cached(struct rb_node *node, struct rb_root_cached *root, bool leftmost)
{
    // The caller passes true only if its descent never went right, which includes the insert into
    // an empty tree.
    if (leftmost)
        root->rb_leftmost = node;
    rb_insert_color(node, &root->rb_root);
}
static inline void rb_erase_cached(struct rb_node *node, struct rb_root_cached *root)
{
    // The successor is looked up before rb_erase, while node's links still describe the tree; it
    // is NULL when node was the last one.
    if (root->rb_leftmost == node)
        root->rb_leftmost = rb_next(node);
    rb_erase(node, &root->rb_root);
}
#define rb_first_cached(root) (root)->rb_leftmost
