// A decoder channel's frame nodes and the block uses they carry.
#include <linux/string.h>

#include <initializer_list>

#include "vb.h"
#include "vdec_internal.h"

#define VB_UID_VDEC 4u
#define VB_UID_VFMW 17u
#define VDEC_MOD_VPC_PIC 45u

int vdec_frame_nodes_create(struct vdec_chn *c)
{
    vdec_buf_init(&c->bufs, sizeof(struct vdec_frame_node));
    for (u32 i = 0; i < VDEC_FRAME_NODES; i++)
        if (!vdec_buf_alloc_free_node(&c->bufs)) {
            VDEC_LOG(1, "malloc VEN_BUF node failed!");
            vdec_buf_release(&c->bufs);
            return (int)VDEC_ERR_NOMEM;
        }
    c->vb_cnt = 0;
    c->vpc_vb_cnt = 0;
    return 0;
}

static u32 module_of(const struct vdec_frame_node *n)
{
    u32 m;
    memcpy(&m, n->pic_info + VDEC_PIC_INFO_MOD_OFF, 4);
    return m;
}

static void dec(u32 *cnt)
{
    if (*cnt)
        (*cnt)--;
}

// Moves every node of q to free, running `each` on it first.
template <typename F>
static void drain_to_free(struct vdec_chn *c, enum vdec_buf_queue q, F each)
{
    struct vdec_frame_node *n;
    while ((n = vdec_buf_get(&c->bufs, q)) != NULL) {
        each(n);
        vdec_buf_put(&c->bufs, VDEC_Q_FREE, n);
    }
}

void vdec_buf_clean_up_with_vb(struct vdec_chn *c, bool with_user)
{
    int (*user_sub)(u32, u64, u32) = VDEC_SLOT(QM_ID_VB, VB_USER_SUB, int (*)(u32, u64, u32));
    if (with_user)
        drain_to_free(c, VDEC_Q_USER, [c](struct vdec_frame_node *n) {
            dec(module_of(n) == VDEC_MOD_VPC_PIC ? &c->vpc_vb_cnt : &c->vb_cnt);
        });
    drain_to_free(c, VDEC_Q_VFMW, [c, user_sub](struct vdec_frame_node *n) {
        if (!user_sub)
            return;
        user_sub(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VFMW);
        if (n->vb.pmv_flag == 1)
            user_sub(n->vb.pmv.pool_id, n->vb.pmv.phys, VB_UID_VFMW);
        dec(&c->vb_cnt);
        VDEC_CHN_LOG(4, c, "vfmw reset or destroy chn have not call vdec_release_frame to subtract vb yet.");
    });
    drain_to_free(c, VDEC_Q_BUSY, [c](struct vdec_frame_node *n) {
        dec(module_of(n) == VDEC_MOD_VPC_PIC ? &c->vpc_vb_cnt : &c->vb_cnt);
    });
    // Post-processing nodes hold the decoder's use of their picture.
    for (enum vdec_buf_queue q : {VDEC_Q_VGS, VDEC_Q_VGS_WORKING})
        drain_to_free(c, q, [c, q, user_sub](struct vdec_frame_node *n) {
            if (user_sub)
                user_sub(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VDEC);
            else
                VDEC_LOG(3, "check function vb_user_sub fail");
            dec(&c->vb_cnt);
            if (q == VDEC_Q_VGS_WORKING)
                dec(&c->vpc_vb_cnt);
        });
}
