// A channel's task pool, its working, free and event queues and the
// task-id map that result collection looks tasks up in.
#include <linux/string.h>

#include "vpc_internal.h"

s32 vpc_queue_put(struct vpc_queue *q, osal_spinlock_t *lock, struct vpc_task *t)
{
    unsigned long flags;
    s32 r = 0;
    osal_spin_lock_irqsave_nested(lock, &flags, VPC_SUB_QUEUE);
    if (!q->buf || q->cap == 0 || q->count >= q->cap) {
        r = -1;
    } else {
        q->head = q->head == 0 ? q->cap - 1 : q->head - 1;
        q->buf[q->head] = t;
        __atomic_store_n(&q->count, q->count + 1, __ATOMIC_RELEASE);  // read unlocked as a quick test
    }
    osal_spin_unlock_irqrestore(lock, &flags);
    return r;
}

struct vpc_task *vpc_queue_get(struct vpc_queue *q, osal_spinlock_t *lock)
{
    unsigned long flags;
    struct vpc_task *t = NULL;
    osal_spin_lock_irqsave_nested(lock, &flags, VPC_SUB_QUEUE);
    if (q->buf && q->count > 0) {
        q->tail = q->tail == 0 ? q->cap - 1 : q->tail - 1;
        t = q->buf[q->tail];
        q->buf[q->tail] = NULL;
        __atomic_store_n(&q->count, q->count - 1, __ATOMIC_RELEASE);
    }
    osal_spin_unlock_irqrestore(lock, &flags);
    return t;
}

static void unmap_histogram_addr(struct vpc_chn *c, struct vpc_task *t)
{
    if (t->hist_iova && t->hist_kva)
        media_mem_release_iova(&c->mfile, sizeof(t->hist_info), t->hist_iova, t->hist_kva);
    t->hist_iova = 0;
    t->hist_kva = NULL;
}

struct vpc_task *get_task_data_from_free(struct vpc_chn *c)
{
    if (__atomic_load_n(&c->free_q.count, __ATOMIC_RELAXED) == 0) {
        VPC_LOG(4, "free task queue is empty, waiting for vpc task to be released.");
        return NULL;
    }
    struct vpc_task *t = vpc_queue_get(&c->free_q, &c->free_lock);
    if (!t) {
        VPC_LOG(4, "free task queue is empty now, waiting for vpc task to be released.");
        return NULL;
    }
    unmap_histogram_addr(c, t);
    return t;
}

s32 put_task_data_to_free(struct vpc_chn *c, struct vpc_task *t)
{
    if (vpc_queue_put(&c->free_q, &c->free_lock, t) != 0) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u put to free queue failed", c->owner, c->user_chn_id,
                vpc_dev_of(c->id), c->id);
        return (s32)VPC_ERR_BUF_FULL;
    }
    return 0;
}

void vpc_task_init(struct vpc_task *t)
{
    t->status = VPC_TASK_PENDING;
    t->timeout = vpc_get_init_time_out();
    memset(t->hist_info, 0, sizeof(t->hist_info));
    memset(t->stl_info, 0, sizeof(t->stl_info));
    t->qfbc = t->pyramid = 0;
    t->pad.top = t->pad.left = 0;
    t->hist_en = t->lut_en = t->cmdlist = t->make_border = t->retry = t->build_fails = 0;
    t->batch = NULL;
    t->node.done = 0;
    t->node.is_batch = 0;
}

void free_task_resource(struct vpc_chn *c, struct vpc_task *t)
{
    unmap_histogram_addr(c, t);
    t->batch = NULL;
    if (t->wait_inited) {
        osal_wait_destroy(&t->node.wait);
        t->wait_inited = 0;
    }
}

// Builds the working and event rings and the task pool of `len` records,
// every record in the free queue (record 0 comes out first).
s32 init_vpc_queue(struct vpc_chn *c, u32 len)
{
    c->queue_len = len;
    if (len < 1) {
        VPC_LOG(3, "max_len[%d] is abnormal", (int)len);
        return (s32)VPC_ERR_NOMEM;
    }
    c->working.buf = (struct vpc_task **)osal_vmalloc_(sizeof(void *) * len, __func__);
    c->event.buf = (struct vpc_task **)osal_vmalloc_(sizeof(void *) * len, __func__);
    c->pool_ptrs = (struct vpc_task **)osal_vmalloc_((sizeof(void *) + sizeof(struct vpc_task)) * len, __func__);
    c->index_buf[0] = (u32 *)osal_vmalloc_(8 * VPC_CORES_PER_DEV, __func__);
    c->index_buf[1] = (u32 *)osal_vmalloc_(8 * VPC_CORES_PER_DEV, __func__);
    if (!c->working.buf || !c->event.buf || !c->pool_ptrs || !c->index_buf[0] || !c->index_buf[1]) {
        VPC_LOG(3, "vmalloc size %lu error!", (unsigned long)len * 8);
        vpc_free(c);
        return (s32)VPC_ERR_NOMEM;
    }
    memset(c->working.buf, 0, sizeof(void *) * len);
    memset(c->event.buf, 0, sizeof(void *) * len);
    memset(c->pool_ptrs, 0, (sizeof(void *) + sizeof(struct vpc_task)) * len);
    c->pool = (struct vpc_task *)(c->pool_ptrs + len);
    c->working.cap = c->event.cap = len;
    c->working.head = c->working.tail = c->working.count = 0;
    c->event.head = c->event.tail = 0;
    // The completion tasklet looks at a channel's event count as soon as the
    // channel is no longer free, without the channel's locks: one store.
    __atomic_store_n(&c->event.count, 0, __ATOMIC_RELEASE);
    c->free_q.buf = c->pool_ptrs;
    c->free_q.cap = len;
    c->free_q.head = c->free_q.tail = c->free_q.count = 0;
    for (u32 i = 0; i < len; i++) {
        struct vpc_task *t = &c->pool[i];
        t->index = i;
        if (osal_wait_init(&t->node.wait) != 0) {
            VPC_LOG(3, "mkp_vpc_task_wait_init failed.");
            vpc_free(c);
            return (s32)VPC_ERR_NOMEM;
        }
        t->wait_inited = 1;
        vpc_queue_put(&c->free_q, &c->free_lock, t);
    }
    return 0;
}

void vpc_free(struct vpc_chn *c)
{
    if (c->pool) {
        for (u32 i = 0; i < c->queue_len; i++)
            if (c->pool[i].wait_inited) {
                osal_wait_destroy(&c->pool[i].node.wait);
                c->pool[i].wait_inited = 0;
            }
    }
    osal_vfree_(c->working.buf, __func__);
    osal_vfree_(c->event.buf, __func__);
    osal_vfree_(c->pool_ptrs, __func__);
    osal_vfree_(c->index_buf[0], __func__);
    osal_vfree_(c->index_buf[1], __func__);
    memset(&c->working, 0, sizeof(c->working));
    memset(&c->event, 0, sizeof(c->event));
    memset(&c->free_q, 0, sizeof(c->free_q));
    c->pool_ptrs = NULL;
    c->pool = NULL;
    c->index_buf[0] = c->index_buf[1] = NULL;
}

s32 vpc_map_init(struct vpc_task_map *m, u32 nbucket)
{
    m->bucket = (struct vpc_task_map_node **)osal_vmalloc_(sizeof(void *) * (nbucket ? nbucket : 1), __func__);
    if (!m->bucket) {
        VPC_LOG(3, "vmalloc vpc map error, size = %lu!", (unsigned long)sizeof(void *) * nbucket);
        return (s32)VPC_ERR_NOMEM;
    }
    memset(m->bucket, 0, sizeof(void *) * (nbucket ? nbucket : 1));
    m->nbucket = nbucket ? nbucket : 1;
    m->inited = 1;
    return 0;
}

void vpc_map_deinit(struct vpc_task_map *m)
{
    if (!m->inited)
        return;
    for (u32 i = 0; i < m->nbucket; i++)
        if (m->bucket[i])
            VPC_LOG(4, "vpc map is not empty when destroy");
    osal_vfree_(m->bucket, __func__);
    m->bucket = NULL;
    m->nbucket = 0;
    m->inited = 0;
}

void vpc_map_add_task(struct vpc_task_map *m, struct vpc_task_map_node *n)
{
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&m->lock, &flags, VPC_SUB_LEAF);
    struct vpc_task_map_node **head = &m->bucket[n->task_id % m->nbucket];
    n->next = *head;
    if (*head)
        (*head)->pprev = &n->next;
    n->pprev = head;
    *head = n;
    osal_spin_unlock_irqrestore(&m->lock, &flags);
}

struct vpc_task_map_node *vpc_map_get_task(struct vpc_task_map *m, u32 task_id)
{
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&m->lock, &flags, VPC_SUB_LEAF);
    struct vpc_task_map_node *n = m->bucket[task_id % m->nbucket];
    while (n && n->task_id != task_id)
        n = n->next;
    osal_spin_unlock_irqrestore(&m->lock, &flags);
    return n;
}

void vpc_map_del_task(struct vpc_task_map *m, struct vpc_task_map_node *n)
{
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&m->lock, &flags, VPC_SUB_LEAF);
    if (n->pprev) {
        *n->pprev = n->next;
        if (n->next)
            n->next->pprev = n->pprev;
        n->next = NULL;
        n->pprev = NULL;
    }
    osal_spin_unlock_irqrestore(&m->lock, &flags);
}
