// TLV message coding over a small vector of named items.
#include "nortam/tlv.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Keeps a message as an ordered list of uniquely named items and converts it to and from its byte
// form. The setters and the parser both store items through Set, which replaces an item of the
// same name, and lookups go through Find, a linear search. The message type is not part of the
// list: TlvSerialization takes it as an argument and GetTagFromBuf reads it from a buffer.
// Allocation points ask FailThisAllocation first, so a test can make a chosen one fail.
struct TlvItem {
    std::string name;
    uint8_t kind;
    std::vector<uint8_t> value;
};

struct TlvList {
    std::vector<TlvItem> items;
};

namespace {

// Allocations left until the one that fails; 0 means none will.
std::atomic<uint32_t> g_failAt{0};

// Counts down the allocation to fail; true when this one must fail.
bool FailThisAllocation()
{
    uint32_t n = g_failAt.load();
    while (n != 0) {
        // A failed exchange reloads n, so each concurrent caller takes its own step of the
        // countdown. Starting from 3, two calls return false, the third returns true, and the
        // counter rests at 0.
        if (g_failAt.compare_exchange_weak(n, n - 1)) {
            return n == 1;
        }
    }
    return false;
}

void *Alloc(size_t n)
{
    if (FailThisAllocation()) {
        return nullptr;
    }
    // malloc(0) may return null, which callers would take for a failed allocation.
    return malloc(n == 0 ? 1 : n);
}

bool ValidName(const char *name, size_t *len)
{
    if (name == nullptr) {
        return false;
    }
    *len = strnlen(name, 0x10000);
    return *len >= 1 && *len <= 0xFFFF;
}

// Compares by length and bytes, so name needs no terminator; the parser passes a pointer straight
// into its buffer. The const is cast away for Set, which changes the item it finds; the getters
// only read it.
TlvItem *Find(const TlvList *list, const char *name, size_t len)
{
    for (const TlvItem &it : list->items) {
        if (it.name.size() == len && std::memcmp(it.name.data(), name, len) == 0) {
            return const_cast<TlvItem *>(&it);
        }
    }
    return nullptr;
}

// An existing item keeps its place in the order, and with it its place in the serialized message,
// while its kind and value are replaced.
int Set(const char *name, TlvList *list, uint8_t kind, const uint8_t *data, uint32_t len)
{
    size_t nameLen = 0;
    if (list == nullptr || !ValidName(name, &nameLen) || (data == nullptr && len != 0)) {
        return TLV_ERR_PARAM;
    }
    // Counts as one allocation for the test hook, however many the string and vectors make.
    if (FailThisAllocation()) {
        return TLV_ERR_NO_MEM;
    }
    try {
        TlvItem *it = Find(list, name, nameLen);
        if (it == nullptr) {
            list->items.push_back({std::string(name, nameLen), kind, {}});
            // Taken after push_back, which may move the items.
            it = &list->items.back();
        }
        it->kind = kind;
        it->value.assign(data, data + len);
    } catch (const std::bad_alloc &) {
        return TLV_ERR_NO_MEM;
    }
    return TLV_OK;
}

void Put(uint8_t *&p, const void *v, size_t n)
{
    std::memcpy(p, v, n);
    p += n;
}

} // namespace

extern "C" {

TlvList *InitTlvBaseList(void)
{
    if (FailThisAllocation()) {
        return nullptr;
    }
    return new (std::nothrow) TlvList;
}

void FreeList(TlvList *list)
{
    if (list == nullptr) {
        return;
    }
    // Items may carry key material.
    for (TlvItem &it : list->items) {
        if (!it.value.empty()) {
            std::memset(it.value.data(), 0, it.value.size());
        }
    }
    delete list;
}

int SetInt2Tlv(int32_t value, const char *name, TlvList *list)
{
    uint8_t v[4];
    // Shifting the unsigned form gives the two's complement bytes, low byte first: -2 becomes FE
    // FF FF FF.
    uint32_t u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        v[i] = static_cast<uint8_t>(u >> (8 * i));
    }
    return Set(name, list, TLV_KIND_INT, v, 4);
}

int SetData2Tlv(const uint8_t *data, uint32_t len, const char *name, TlvList *list)
{
    return Set(name, list, TLV_KIND_DATA, data, len);
}

int TlvSerialization(uint8_t **out, uint32_t type, uint32_t *outLen, const TlvList *list)
{
    if (out == nullptr || outLen == nullptr || list == nullptr) {
        return TLV_ERR_PARAM;
    }
    // Summed in 64 bits so that an oversized list is caught below rather than wrapping round. A
    // single integer item named "a" gives 4 + (2 + 1 + 1 + 4 + 4) = 16.
    uint64_t total = 4;
    for (const TlvItem &it : list->items) {
        total += 2 + it.name.size() + 1 + 4 + it.value.size();
    }
    if (total > UINT32_MAX) {
        return TLV_ERR_PARAM;
    }
    auto *buf = static_cast<uint8_t *>(Alloc(total));
    if (buf == nullptr) {
        return TLV_ERR_NO_MEM;
    }
    uint8_t *p = buf;
    uint8_t le[4];
    for (int i = 0; i < 4; ++i) {
        le[i] = static_cast<uint8_t>(type >> (8 * i));
    }
    Put(p, le, 4);
    for (const TlvItem &it : list->items) {
        // Two bytes are enough because both Set and the parser limit names to 0xFFFF bytes.
        uint8_t nl[2] = {static_cast<uint8_t>(it.name.size()), static_cast<uint8_t>(it.name.size() >> 8)};
        Put(p, nl, 2);
        Put(p, it.name.data(), it.name.size());
        Put(p, &it.kind, 1);
        uint32_t vl = static_cast<uint32_t>(it.value.size());
        for (int i = 0; i < 4; ++i) {
            le[i] = static_cast<uint8_t>(vl >> (8 * i));
        }
        Put(p, le, 4);
        if (vl != 0) {
            Put(p, it.value.data(), vl);
        }
    }
    *out = buf;
    *outLen = static_cast<uint32_t>(total);
    return TLV_OK;
}

// Accepts only complete messages; on a format error or a failed Set the partial list is freed and
// *list stays null. Four bytes alone are a valid message with no items.
int TlvDeserialization(const uint8_t *data, uint32_t len, TlvList **list)
{
    if (data == nullptr || list == nullptr) {
        return TLV_ERR_PARAM;
    }
    *list = nullptr;
    if (len < 4) {
        return TLV_ERR_FORMAT;
    }
    TlvList *l = InitTlvBaseList();
    if (l == nullptr) {
        return TLV_ERR_NO_MEM;
    }
    // at never passes len, so the len - at tests below cannot wrap; each one comes before the
    // bytes it covers are read.
    uint64_t at = 4;
    int ret = TLV_OK;
    while (at < len && ret == TLV_OK) {
        if (len - at < 2) {
            ret = TLV_ERR_FORMAT;
            break;
        }
        uint32_t nameLen = data[at] | (uint32_t{data[at + 1]} << 8);
        at += 2;
        // The 5 covers the kind byte and the four-byte value length after the name. Adding in 64
        // bits avoids overflow.
        if (nameLen == 0 || len - at < uint64_t{nameLen} + 5) {
            ret = TLV_ERR_FORMAT;
            break;
        }
        const char *name = reinterpret_cast<const char *>(data + at);
        // A zero byte would cut the name short when it goes to Set as a C string, and a repeated
        // name would silently replace the earlier item.
        if (std::memchr(name, 0, nameLen) != nullptr || Find(l, name, nameLen) != nullptr) {
            ret = TLV_ERR_FORMAT;
            break;
        }
        at += nameLen;
        uint8_t kind = data[at++];
        uint32_t vl = 0;
        for (int i = 0; i < 4; ++i) {
            vl |= uint32_t{data[at + static_cast<uint64_t>(i)]} << (8 * i);
        }
        at += 4;
        if ((kind != TLV_KIND_INT && kind != TLV_KIND_DATA) || (kind == TLV_KIND_INT && vl != 4) ||
            len - at < vl) {
            ret = TLV_ERR_FORMAT;
            break;
        }
        // In the buffer the name runs straight into the kind byte, so Set needs a terminated copy.
        std::string n(name, nameLen);
        ret = Set(n.c_str(), l, kind, data + at, vl);
        at += vl;
    }
    if (ret != TLV_OK) {
        FreeList(l);
        return ret;
    }
    *list = l;
    return TLV_OK;
}

int GetIntFromTlv(int32_t *value, const char *name, const TlvList *list)
{
    size_t nameLen = 0;
    if (value == nullptr || list == nullptr || !ValidName(name, &nameLen)) {
        return TLV_ERR_PARAM;
    }
    const TlvItem *it = Find(list, name, nameLen);
    if (it == nullptr) {
        return TLV_ERR_ABSENT;
    }
    // Kinds are not converted: a byte string is refused here even if it is four bytes long.
    if (it->kind != TLV_KIND_INT) {
        return TLV_ERR_KIND;
    }
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        u |= uint32_t{it->value[static_cast<size_t>(i)]} << (8 * i);
    }
    *value = static_cast<int32_t>(u);
    return TLV_OK;
}

int GetDataAndLenFromTlv(uint8_t **data, uint32_t *len, const char *name, const TlvList *list)
{
    size_t nameLen = 0;
    if (data == nullptr || len == nullptr || list == nullptr || !ValidName(name, &nameLen)) {
        return TLV_ERR_PARAM;
    }
    const TlvItem *it = Find(list, name, nameLen);
    if (it == nullptr) {
        return TLV_ERR_ABSENT;
    }
    if (it->kind != TLV_KIND_DATA) {
        return TLV_ERR_KIND;
    }
    // An empty value succeeds with a null pointer and length 0, so callers must judge by the
    // return code. On an error neither output is written.
    uint8_t *copy = nullptr;
    if (!it->value.empty()) {
        copy = static_cast<uint8_t *>(Alloc(it->value.size()));
        if (copy == nullptr) {
            return TLV_ERR_NO_MEM;
        }
        std::memcpy(copy, it->value.data(), it->value.size());
    }
    *data = copy;
    *len = static_cast<uint32_t>(it->value.size());
    return TLV_OK;
}

uint32_t GetTagFromBuf(const uint8_t *data, uint32_t len)
{
    if (data == nullptr || len < 4) {
        return TLV_TAG_INVALID;
    }
    return data[0] | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 24);
}

// The count is shared by the whole process, so creating a list, setting an item, serializing and
// copying out data all use it up.
void NortamSimFailAllocation(uint32_t nth)
{
    g_failAt.store(nth);
}

} // extern "C"
