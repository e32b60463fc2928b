// A channel's descriptor queues: 40 records made at create, moved between
// a free and a busy list, each taken from the head and appended at the
// tail, so pairs come back in the order they were queued.
#include <linux/string.h>

#include "pngd_internal.h"

// Keeps a channel's records on a free and a busy list and counts each list. pngd_buf_init must run
// first, on a queue that holds no records, because it resets both list heads; pngd_buf_alloc then
// fills the free list, and records circulate until pngd_buf_release frees them. Nothing here takes
// a lock, so callers must serialize access themselves.
void pngd_buf_init(struct pngd_buf *b, u32 node_size)
{
    b->node_num = 0;
    b->node_size = node_size;
    b->free_count = 0;
    b->busy_count = 0;
    INIT_LIST_HEAD(&b->free_list);
    INIT_LIST_HEAD(&b->busy_list);
}

struct pngd_node *pngd_buf_alloc_free_node(struct pngd_buf *b)
{
    struct pngd_node *n = (struct pngd_node *)osal_kmalloc(sizeof(*n));
    if (!n) {
        PNGD_LOG(1, "malloc pngd_node failed!");
        return NULL;
    }
    memset(n, 0, sizeof(*n));
    // The payload pointer refers to storage inside the record itself, so freeing the record frees
    // its payload too.
    n->payload = n->data;
    list_add_tail(&n->link, &b->free_list);
    b->free_count++;
    b->node_num++;
    return n;
}

static void release_list(struct list_head *head)
{
    while (!list_empty(head)) {
        struct pngd_node *n = list_first_entry(head, struct pngd_node, link);
        list_del(&n->link);
        osal_kfree(n);
    }
}

void pngd_buf_release(struct pngd_buf *b)
{
    release_list(&b->free_list);
    // Pairs still queued are dropped here; a record that has been taken off both lists would not
    // be freed.
    release_list(&b->busy_list);
    b->node_num = 0;
    b->free_count = 0;
    b->busy_count = 0;
}

static struct pngd_node *take_head(struct list_head *head, u32 *count)
{
    if (list_empty(head))
        return NULL;
    // Unlinking and counting down go together, because the emptiness tests below read the counts
    // and not the lists.
    struct pngd_node *n = list_first_entry(head, struct pngd_node, link);
    list_del(&n->link);
    (*count)--;
    return n;
}

struct pngd_node *pngd_buf_get_free(struct pngd_buf *b) { return b ? take_head(&b->free_list, &b->free_count) : NULL; }
struct pngd_node *pngd_buf_get_busy(struct pngd_buf *b) { return b ? take_head(&b->busy_list, &b->busy_count) : NULL; }

struct pngd_node *pngd_buf_peek_busy(struct pngd_buf *b)
{
    if (!b || list_empty(&b->busy_list))
        return NULL;
    return list_first_entry(&b->busy_list, struct pngd_node, link);
}

void pngd_buf_put_free(struct pngd_buf *b, struct pngd_node *n)
{
    if (!b || !n)
        return;
    list_add_tail(&n->link, &b->free_list);
    b->free_count++;
}

void pngd_buf_put_busy(struct pngd_buf *b, struct pngd_node *n)
{
    if (!b || !n)
        return;
    list_add_tail(&n->link, &b->busy_list);
    b->busy_count++;
}

int pngd_buf_is_free_empty(const struct pngd_buf *b) { return b->free_count == 0; }
int pngd_buf_is_busy_empty(const struct pngd_buf *b) { return b->busy_count == 0; }
u32 pngd_buf_free_count(const struct pngd_buf *b) { return b->free_count; }
u32 pngd_buf_busy_count(const struct pngd_buf *b) { return b->busy_count; }

// On failure the records already made stay on the free list, so the caller must still call
// pngd_buf_release.
int pngd_buf_alloc(struct pngd_buf *b)
{
    for (u32 i = 0; i < PNGD_NODE_NUM; i++)
        if (!pngd_buf_alloc_free_node(b))
            return -1;
    return 0;
}
