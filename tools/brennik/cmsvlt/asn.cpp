// Table-driven DER decoder.  A template names, member by member, the tag, the
// tagging mode, the flags and where the member lands in the decoded structure;
// one of eight decoders interprets each template.  Nothing is copied: decoded
// octet strings point into the input, which must outlive the result.
#include <stdlib.h>
#include <string.h>

#include "cmsvlt_internal.h"

namespace {

struct Header {
    uint32_t cls;
    uint32_t constructed;
    uint32_t tag;
    uint32_t len;      // content length
    uint32_t hdrLen;   // identifier + length octets
    uint32_t start;    // cursor position of the identifier octet
};

uint32_t Remaining(const CmsvltBuf *buf) { return buf->size - buf->pos; }

uint32_t ReadIdent(CmsvltBuf *buf, Header *h)
{
    uint8_t id = 0;
    h->start = buf->pos;
    if (CmsvltBufGet(buf, &id) != CMSVLT_OK) {
        return CMSVLT_ERR_DATA_END;
    }
    h->cls = id >> 6;
    h->constructed = (id >> 5) & 1;
    h->tag = id & 0x1F;
    if (h->tag == 31) {
        return CMSVLT_ERR_ASN_IDENT;  // high-tag-number form
    }
    return CMSVLT_OK;
}

// Length octets: short form, or 1 to 4 long-form octets.  The length must fit
// in what remains of the cursor.
uint32_t InternalDecLen(CmsvltBuf *buf, Header *h)
{
    uint8_t b = 0;
    if (CmsvltBufGet(buf, &b) != CMSVLT_OK) {
        return CMSVLT_ERR_DATA_END;
    }
    uint32_t len = 0;
    if ((b & 0x80) == 0) {
        len = b;
    } else {
        uint32_t n = b & 0x7F;
        if (n == 0 || n > 4) {
            CMSVLT_WARN(CMSVLT_ERR_ASN_LEN, "indefinit length not supported.");
            return CMSVLT_ERR_ASN_LEN;
        }
        for (uint32_t i = 0; i < n; i++) {
            if (CmsvltBufGet(buf, &b) != CMSVLT_OK) {
                return CMSVLT_ERR_DATA_END;
            }
            len = (len << 8) | b;
        }
    }
    if (len > Remaining(buf)) {
        CMSVLT_WARN(CMSVLT_ERR_ASN_LEN, "overflow length.");
        return CMSVLT_ERR_ASN_LEN;
    }
    h->len = len;
    h->hdrLen = buf->pos - h->start;
    return CMSVLT_OK;
}

// Identifier and length of a member whose expected identifier is fixed by the
// template (or by its IMPLICIT tag).
uint32_t CheckHeader(CmsvltBuf *buf, const CmsvltAsnItem *item, uint32_t constructed, Header *h)
{
    uint32_t ret = ReadIdent(buf, h);
    if (ret != CMSVLT_OK) {
        return (ret == CMSVLT_ERR_DATA_END) ? CMSVLT_ERR_ASN_IDENT : ret;
    }
    uint32_t ecls = 0;
    uint32_t etag = (uint32_t)item->tmpl->tag;
    if (item->mode == ASN_IMPLICIT) {
        ecls = 2;
        etag = item->ctxTag;
    }
    if (h->cls != ecls || h->constructed != constructed || h->tag != etag) {
        return CMSVLT_ERR_ASN_IDENT;
    }
    return InternalDecLen(buf, h);
}

uint32_t Fail(CmsvltBuf *buf, uint32_t start, uint32_t code)
{
    buf->pos = start;
    return code;
}

const CmsvltAsnDecoder g_decoders[CMSVLT_DEC_COUNT] = {
    CmsvltDecodeOctet, CmsvltDecodeBits,  CmsvltDecodeSeq,       CmsvltDecodeInt,
    CmsvltDecodeSetof, CmsvltDecodeMap,   CmsvltBitsToInt,       CmsvltOidToExku,
};

uint32_t RunDecoder(const CmsvltAsnItem *item, CmsvltBuf *buf, void *dst, uint32_t *consumed)
{
    if (item->tmpl == nullptr || item->tmpl->decoder >= CMSVLT_DEC_COUNT) {
        return CMSVLT_ERR_ASN_NO_DECODER;
    }
    return g_decoders[item->tmpl->decoder](buf, dst, consumed, item);
}

// Decodes the members of a SEQUENCE from a cursor bounded to its content.
uint32_t DecodeMembers(CmsvltBuf *content, uint8_t *dst, const CmsvltAsnTemplate *t)
{
    uint32_t used = 0;
    for (uint32_t i = 0; i < t->count; i++) {
        const CmsvltAsnItem *m = &t->items[i];
        bool optional = (m->flags & (ASN_OPTIONAL | ASN_DEFAULT)) != 0;
        if (used >= content->size) {
            if (!optional) {
                return CMSVLT_ERR_ASN_SEQ;
            }
            continue;
        }
        uint32_t begin = content->pos;
        uint32_t got = 0;
        uint32_t ret;
        void *mdst = ((m->flags & ASN_NOSTORE) != 0 || dst == nullptr) ? nullptr : dst + m->offset;
        if (m->mode == ASN_EXPLICIT) {
            Header eh;
            ret = ReadIdent(content, &eh);
            if (ret == CMSVLT_OK && (eh.cls != 2 || eh.constructed != 1 || eh.tag != m->ctxTag)) {
                ret = CMSVLT_ERR_ASN_SEQ;
            }
            if (ret == CMSVLT_OK) {
                ret = InternalDecLen(content, &eh);
            }
            if (ret == CMSVLT_OK) {
                CmsvltBuf inner = {content->data + content->pos, eh.len, 0};
                uint32_t innerGot = 0;
                CmsvltAsnItem plain = *m;
                plain.mode = ASN_NONE;
                ret = (eh.len == 0) ? CMSVLT_ERR_ASN_SEQ : RunDecoder(&plain, &inner, mdst, &innerGot);
                // The wrapped element must fill the explicit tag exactly.
                if (ret == CMSVLT_OK && innerGot != eh.len) {
                    ret = CMSVLT_ERR_ASN_SEQ;
                }
                if (ret == CMSVLT_OK) {
                    content->pos += eh.len;
                    got = eh.hdrLen + eh.len;
                }
            }
        } else {
            ret = RunDecoder(m, content, mdst, &got);
        }
        if (ret != CMSVLT_OK) {
            content->pos = begin;
            if (optional) {
                if (mdst != nullptr && m->tmpl != nullptr && m->tmpl->size > 0) {
                    memset(mdst, 0, m->tmpl->size);  // an absent member reads as zero
                }
                continue;
            }
            return ret;
        }
        used += got;
    }
    if (used != content->size) {
        return CMSVLT_ERR_ASN_SEQ;
    }
    return CMSVLT_OK;
}

}  // namespace

const CmsvltAsnDecoder *CmsvltGetDecoderTable(void) { return g_decoders; }

uint32_t CmsvltBufInit(CmsvltBuf *buf, const uint8_t *data, uint32_t size)
{
    if (buf == nullptr || data == nullptr || size == 0) {
        return CMSVLT_ERR_PARAM;
    }
    buf->data = data;
    buf->size = size;
    buf->pos = 0;
    return CMSVLT_OK;
}

uint32_t CmsvltBufGet(CmsvltBuf *buf, uint8_t *out)
{
    if (buf == nullptr || out == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (buf->pos >= buf->size) {
        return CMSVLT_ERR_DATA_END;
    }
    *out = buf->data[buf->pos++];
    return CMSVLT_OK;
}

uint32_t CmsvltBufSeek(CmsvltBuf *buf, int32_t delta, int32_t whence)
{
    if (buf == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (whence != 1) {
        return CMSVLT_ERR_GENERIC;
    }
    int64_t np = (int64_t)buf->pos + delta;
    if (np < 0 || np > (int64_t)buf->size) {
        return CMSVLT_ERR_GENERIC;
    }
    buf->pos = (uint32_t)np;
    return CMSVLT_OK;
}

uint32_t CmsvltDecodeOctet(CmsvltBuf *buf, void *dst, uint32_t *consumed, const CmsvltAsnItem *item)
{
    if (buf == nullptr || consumed == nullptr || item == nullptr || item->tmpl == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (dst == nullptr && (item->flags & ASN_NOSTORE) == 0) {
        return CMSVLT_ERR_PARAM;
    }
    if (dst == nullptr && (item->flags & ASN_PEEK) != 0) {
        return CMSVLT_ERR_ASN_PEEK;
    }
    const CmsvltAsnTemplate *t = item->tmpl;
    uint32_t start = buf->pos;
    Header h;
    uint32_t ret = ReadIdent(buf, &h);
    if (ret != CMSVLT_OK) {
        return Fail(buf, start, (ret == CMSVLT_ERR_DATA_END) ? CMSVLT_ERR_ASN_TAG : ret);
    }
    int32_t ecls = t->cls;
    int32_t etag = t->tag;
    if (item->mode == ASN_IMPLICIT) {
        ecls = 2;
        etag = (int32_t)item->ctxTag;
    }
    if ((ecls != -2 && (uint32_t)ecls != h.cls) || (t->constructed != -2 && (uint32_t)t->constructed != h.constructed) ||
        (etag != 100 && (uint32_t)etag != h.tag)) {
        return Fail(buf, start, CMSVLT_ERR_ASN_TAG);
    }
    ret = InternalDecLen(buf, &h);
    if (ret != CMSVLT_OK) {
        return Fail(buf, start, ret);
    }
    CmsvltAsnOcts *o = (CmsvltAsnOcts *)dst;
    if (o != nullptr) {
        if (h.len == 0) {
            o->len = 0;
            o->data = nullptr;
        } else {
            const uint8_t *content = buf->data + buf->pos;
            uint32_t len = h.len;
            if ((item->flags & ASN_RAW) != 0) {
                content = buf->data + start;
                len = h.hdrLen + h.len;
            } else if (h.cls == 0 && h.constructed == 0 && h.tag == 2 && len > 1 && content[0] == 0x00) {
                // Universal INTEGERs are kept without their sign octet.
                content++;
                len--;
            }
            o->len = len;
            o->cls = h.cls;
            o->constructed = h.constructed;
            o->tag = h.tag;
            o->data = content;
        }
    }
    buf->pos += h.len;
    *consumed = h.hdrLen + h.len;
    if ((item->flags & ASN_PEEK) != 0) {
        buf->pos = start;
        *consumed = 0;
        if (item->mode == ASN_IMPLICIT && o != nullptr) {
            o->cls = (t->cls < 0) ? 0 : (uint32_t)t->cls;
            o->constructed = (t->constructed < 0) ? 0 : (uint32_t)t->constructed;
            o->tag = (t->tag == 100) ? 0 : (uint32_t)t->tag;
        }
    }
    return CMSVLT_OK;
}

uint32_t CmsvltDecodeBits(CmsvltBuf *buf, void *dst, uint32_t *consumed, const CmsvltAsnItem *item)
{
    if (buf == nullptr || consumed == nullptr || item == nullptr || item->tmpl == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    uint32_t start = buf->pos;
    Header h;
    uint32_t ret = CheckHeader(buf, item, 0, &h);
    if (ret != CMSVLT_OK) {
        return Fail(buf, start, ret);
    }
    if (h.len < 1) {
        return Fail(buf, start, CMSVLT_ERR_ASN_BITS);
    }
    if ((item->flags & ASN_NOSTORE) == 0) {
        if (dst == nullptr) {
            return Fail(buf, start, CMSVLT_ERR_ASN_BITS);
        }
        CmsvltAsnOcts *o = (CmsvltAsnOcts *)dst;
        o->cls = h.cls;
        o->constructed = h.constructed;
        o->tag = h.tag;
        o->len = h.len - 1;
        o->data = (h.len > 1) ? buf->data + buf->pos + 1 : nullptr;
    }
    buf->pos += h.len;
    *consumed = h.hdrLen + h.len;
    return CMSVLT_OK;
}

uint32_t CmsvltDecodeSeq(CmsvltBuf *buf, void *dst, uint32_t *consumed, const CmsvltAsnItem *item)
{
    if (buf == nullptr || consumed == nullptr || item == nullptr || item->tmpl == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (dst == nullptr && (item->flags & ASN_NOSTORE) == 0) {
        return CMSVLT_ERR_PARAM;
    }
    const CmsvltAsnTemplate *t = item->tmpl;
    uint32_t start = buf->pos;
    Header h;
    bool inBits = (t->tag == 3);
    uint32_t ret = CheckHeader(buf, item, inBits ? 0 : 1, &h);
    if (ret != CMSVLT_OK) {
        return Fail(buf, start, ret);
    }
    CmsvltBuf content = {buf->data + buf->pos, h.len, 0};
    if (inBits) {
        // A SEQUENCE carried in a BIT STRING: skip the unused-bits octet.
        if (h.len < 2) {
            return Fail(buf, start, CMSVLT_ERR_ASN_SEQ);
        }
        content.data++;
        content.size--;
    }
    ret = DecodeMembers(&content, (uint8_t *)dst, t);
    if (ret != CMSVLT_OK) {
        return Fail(buf, start, ret);
    }
    buf->pos += h.len;
    *consumed = h.hdrLen + h.len;
    return CMSVLT_OK;
}

uint32_t CmsvltDecodeInt(CmsvltBuf *buf, void *dst, uint32_t *consumed, const CmsvltAsnItem *item)
{
    if (consumed == nullptr || item == nullptr || buf == nullptr || item->tmpl == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    uint32_t start = buf->pos;
    Header h;
    uint32_t ret = CheckHeader(buf, item, 0, &h);
    if (ret != CMSVLT_OK) {
        return Fail(buf, start, ret);
    }
    if ((item->flags & ASN_NOSTORE) == 0) {
        if (dst == nullptr || h.len > 4) {
            return Fail(buf, start, CMSVLT_ERR_ASN_INT);
        }
        const uint8_t *c = buf->data + buf->pos;
        int32_t v = 0;
        if (item->tmpl->tag == 1) {
            if (h.len != 1) {
                return Fail(buf, start, CMSVLT_ERR_ASN_BOOL);
            }
            v = (c[0] == 0xFF) ? 1 : 0;
        } else if (h.len > 0) {
            // Big-endian two's complement; an empty content reads as 0.
            uint32_t u = (c[0] & 0x80) ? 0xFFFFFFFFU : 0U;
            for (uint32_t i = 0; i < h.len; i++) {
                u = (u << 8) | c[i];
            }
            v = (int32_t)u;
        }
        *(int32_t *)dst = v;
    }
    buf->pos += h.len;
    *consumed = h.hdrLen + h.len;
    return CMSVLT_OK;
}

uint32_t CmsvltDecodeSetof(CmsvltBuf *buf, void *dst, uint32_t *consumed, const CmsvltAsnItem *item)
{
    if (buf == nullptr || consumed == nullptr || item == nullptr || item->tmpl == nullptr ||
        item->tmpl->count != 1 || item->tmpl->items == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    const CmsvltAsnTemplate *t = item->tmpl;
    const CmsvltAsnItem *elem = &t->items[0];
    if (elem->tmpl == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    bool store = dst != nullptr && (item->flags & ASN_NOSTORE) == 0;
    uint32_t start = buf->pos;
    Header h;
    uint32_t ret = CheckHeader(buf, item, 1, &h);
    if (ret != CMSVLT_OK) {
        return Fail(buf, start, ret);
    }
    CmsvltBuf content = {buf->data + buf->pos, h.len, 0};
    uint8_t *base = store ? (uint8_t *)dst + elem->offset : nullptr;
    uint32_t count = 0;
    uint32_t used = 0;
    while (used < h.len) {
        if (count >= elem->maxCount) {
            return Fail(buf, start, CMSVLT_ERR_ASN_LIST);
        }
        uint32_t got = 0;
        CmsvltAsnItem e = *elem;
        e.offset = 0;
        if (!store) {
            e.flags |= ASN_NOSTORE;
        }
        void *edst = store ? base + 8 + (size_t)elem->tmpl->size * count : nullptr;
        ret = RunDecoder(&e, &content, edst, &got);
        if (ret != CMSVLT_OK || got == 0) {
            return Fail(buf, start, CMSVLT_ERR_ASN_LIST);
        }
        used += got;
        count++;
    }
    if (used != h.len) {
        return Fail(buf, start, CMSVLT_ERR_ASN_LIST);
    }
    if (store) {
        *(uint32_t *)base = count;
    }
    buf->pos += h.len;
    *consumed = h.hdrLen + h.len;
    return CMSVLT_OK;
}

uint32_t CmsvltDecodeMap(CmsvltBuf *buf, void *dst, uint32_t *consumed, const CmsvltAsnItem *item)
{
    if (buf == nullptr || consumed == nullptr || item == nullptr || item->tmpl == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    const CmsvltAsnTemplate *t = item->tmpl;
    bool store = dst != nullptr && (item->flags & ASN_NOSTORE) == 0;
    // Extension maps carry a critical flag; attribute maps (SET) do not.
    bool isExtensions = (t->tag == 16);
    uint32_t start = buf->pos;
    Header h;
    uint32_t ret = CheckHeader(buf, item, 1, &h);
    if (ret != CMSVLT_OK) {
        return Fail(buf, start, CMSVLT_ERR_ASN_LIST);
    }
    CmsvltBuf content = {buf->data + buf->pos, h.len, 0};
    uint32_t used = 0;
    CmsvltAsnItem entryItem = {CmsvltGetCmsvltX509ExtensionEntry(), 0, ASN_NONE, 0, 0, 0};
    while (used < h.len) {
        CmsvltX509ExtensionEntry entry;
        memset(&entry, 0, sizeof(entry));
        uint32_t got = 0;
        ret = CmsvltDecodeSeq(&content, &entry, &got, &entryItem);
        if (ret != CMSVLT_OK) {
            return Fail(buf, start, ret);
        }
        used += got;
        if (entry.value.len == 0 || entry.value.data == nullptr) {
            return Fail(buf, start, CMSVLT_ERR_ASN_LIST);
        }
        uint32_t aoid = CmsvltFindAoid(&entry.oid);
        const CmsvltAsnItem *member = nullptr;
        for (uint32_t i = 0; aoid != AOID_UNKNOWN && i < t->count; i++) {
            if (t->items[i].ctxTag == aoid) {
                member = &t->items[i];
                break;
            }
        }
        if (member == nullptr) {
            // An extension the verifier does not understand may be ignored
            // only when it is not critical.
            if (isExtensions && entry.critical != 0) {
                CMSVLT_ERR(CMSVLT_ERR_ASN_CRITICAL, "unsupported critical extension.");
                return Fail(buf, start, CMSVLT_ERR_ASN_CRITICAL);
            }
            continue;
        }
        CmsvltBuf value = {entry.value.data, entry.value.len, 0};
        uint32_t vgot = 0;
        CmsvltAsnItem m = *member;
        m.offset = 0;
        m.ctxTag = 0;
        void *mdst = store ? (uint8_t *)dst + member->offset : nullptr;
        if (mdst == nullptr) {
            m.flags |= ASN_NOSTORE;
        }
        ret = RunDecoder(&m, &value, mdst, &vgot);
        if (ret != CMSVLT_OK) {
            return Fail(buf, start, ret);
        }
    }
    if (used != h.len) {
        return Fail(buf, start, CMSVLT_ERR_ASN_LIST);
    }
    buf->pos += h.len;
    *consumed = h.hdrLen + h.len;
    return CMSVLT_OK;
}

uint32_t CmsvltBitsToInt(CmsvltBuf *buf, void *dst, uint32_t *consumed, const CmsvltAsnItem *item)
{
    if (dst == nullptr || item == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    CmsvltAsnOcts bits;
    memset(&bits, 0, sizeof(bits));
    uint32_t start = (buf != nullptr) ? buf->pos : 0;
    CmsvltAsnItem b = *item;
    b.flags &= (uint16_t)~ASN_NOSTORE;
    uint32_t ret = CmsvltDecodeBits(buf, &bits, consumed, &b);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (bits.len == 0 || bits.data == nullptr) {
        CMSVLT_ERR(CMSVLT_ERR_ASN_BITS, "Decode bits to intger failed.");
        return Fail(buf, start, CMSVLT_ERR_ASN_BITS);
    }
    if (bits.len > 2) {
        CMSVLT_ERR(CMSVLT_ERR_ASN_BITS, "unsupported length count");
        return Fail(buf, start, CMSVLT_ERR_ASN_BITS);
    }
    int32_t v = bits.data[0];
    if (bits.len == 2) {
        v = (v << 8) | bits.data[1];
    }
    *(int32_t *)dst = v;
    return CMSVLT_OK;
}

uint32_t CmsvltOidToExku(CmsvltBuf *buf, void *dst, uint32_t *consumed, const CmsvltAsnItem *item)
{
    if (dst == nullptr || item == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    struct {
        uint32_t count;
        uint32_t reserved;
        CmsvltAsnOcts e[10];
    } bundle;
    memset(&bundle, 0, sizeof(bundle));
    CmsvltAsnItem b = {CmsvltGetCmsvltAsnOidBundle(), item->ctxTag, item->mode, 0, 0, 0};
    uint32_t ret = CmsvltDecodeSetof(buf, &bundle, consumed, &b);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (bundle.count == 0) {
        return CMSVLT_OK;
    }
    // Only the first key purpose counts.
    switch (CmsvltFindAoid(&bundle.e[0])) {
        case AOID_KP_CODESIGNING:
            *(int32_t *)dst |= CMSVLT_EKU_CODESIGNING;
            break;
        case AOID_KP_TIMESTAMPING:
            *(int32_t *)dst |= CMSVLT_EKU_TIMESTAMPING;
            break;
        case AOID_VNR_KP_VOUCHERSIGNING:
            *(int32_t *)dst |= CMSVLT_EKU_VOUCHERSIGNING;
            break;
        case AOID_VNR_KP_RELEASESIGNING:
            *(int32_t *)dst |= CMSVLT_EKU_RELEASESIGNING;
            break;
        default:
            break;
    }
    return CMSVLT_OK;
}

uint32_t CmsvltAsnDecode(const uint8_t *data, uint32_t len, const CmsvltAsnTemplate *tmpl, uint8_t options,
                         void **out, uint32_t *consumed)
{
    (void)options;
    if (data == nullptr || len == 0 || tmpl == nullptr || out == nullptr || consumed == nullptr || tmpl->size == 0) {
        return CMSVLT_ERR_PARAM;
    }
    if (tmpl->decoder >= CMSVLT_DEC_COUNT) {
        return CMSVLT_ERR_ASN_NO_DECODER;
    }
    CmsvltBuf buf;
    (void)CmsvltBufInit(&buf, data, len);
    void *obj = nullptr;
    uint32_t ret = CmsvltMallocWith0(&obj, tmpl->size);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    CmsvltAsnItem top = {tmpl, 0, ASN_NONE, 0, 0, 0};
    uint32_t got = 0;
    ret = g_decoders[tmpl->decoder](&buf, obj, &got, &top);
    if (ret != CMSVLT_OK) {
        free(obj);
        return ret;
    }
    *out = obj;
    *consumed = got;
    return CMSVLT_OK;
}
