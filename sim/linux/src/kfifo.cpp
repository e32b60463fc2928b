// The ring behind kfifo. `in` is written only by the writer and `out` only
// by the reader; each publishes its index with a release store after the
// data, so one reader and one writer need no lock.
#include "internal.h"

#include <linux/kfifo.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

namespace {
// The acquire load pairs with the release store in st: whoever sees the new index also sees the
// data written, or the slots given up, before it.
unsigned int ld(const unsigned int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void st(unsigned int *p, unsigned int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Indices run freely and are masked only on access, so unsigned subtraction stays right when they
// wrap: in 2 minus out 0xFFFFFFFE gives 4 used. Each side reads its own index plainly and loads
// only the other's with acquire.
unsigned int unused_for_writer(const struct __kfifo *f) { return (f->mask + 1) - (f->in - ld(&f->out)); }
unsigned int used_for_reader(const struct __kfifo *f) { return ld(&f->in) - f->out; }

// Element offset `off` and count `len` to byte spans of the ring.
struct span {
    size_t first_off, first_len, second_len;
};
// Splits a range where it meets the end of the ring; the second part starts at byte 0. With mask
// 7, esize 4, off 14 and len 4, the start is slot 6 or byte 24, and the 16 bytes split into 8 and
// 8. The caller must keep len within the ring, or the second part would run past the end.
span spans(const struct __kfifo *f, unsigned int off, unsigned int len)
{
    size_t size = (size_t)(f->mask + 1) * f->esize;
    size_t o = (size_t)(off & f->mask) * f->esize;
    size_t l = (size_t)len * f->esize;
    size_t first = l < size - o ? l : size - o;
    return {o, first, l - first};
}
void copy_in(struct __kfifo *f, const void *src, unsigned int len, unsigned int off)
{
    span s = spans(f, off, len);
    memcpy((char *)f->data + s.first_off, src, s.first_len);
    memcpy(f->data, (const char *)src + s.first_len, s.second_len);
}
void copy_out(const struct __kfifo *f, void *dst, unsigned int len, unsigned int off)
{
    span s = spans(f, off, len);
    memcpy(dst, (const char *)f->data + s.first_off, s.first_len);
    memcpy((char *)dst + s.first_len, f->data, s.second_len);
}

// Record lengths sit little-endian in recsize bytes, each at its own
// (wrapped) position.
unsigned int peek_n(const struct __kfifo *f, size_t recsize)
{
    const unsigned char *d = (const unsigned char *)f->data;
    unsigned int n = d[f->out & f->mask];
    if (recsize > 1)
        n |= (unsigned int)d[(f->out + 1) & f->mask] << 8;
    return n;
}
void poke_n(struct __kfifo *f, unsigned int n, size_t recsize)
{
    unsigned char *d = (unsigned char *)f->data;
    d[f->in & f->mask] = (unsigned char)n;
    if (recsize > 1)
        d[(f->in + 1) & f->mask] = (unsigned char)(n >> 8);
}
}  // namespace

// Takes nelem as given without rounding, so it must be a power of two for the masking to work.
void __kfifo_setup(struct __kfifo *fifo, void *buf, unsigned int nelem, size_t esize)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->mask = nelem ? nelem - 1 : 0;
    fifo->esize = (unsigned int)esize;
    fifo->data = nelem ? buf : nullptr;
}

// Rounds up, so 5 elements become 8 with mask 7. Sizes 0 and 1 both round to 1 and are refused,
// because a mask of 0 marks a fifo without a usable ring. The fields are cleared first, so a
// failed call leaves null data that __kfifo_free accepts.
int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp)
{
    unsigned long n = roundup_pow_of_two(size ? size : 1);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = (unsigned int)esize;
    fifo->data = nullptr;
    fifo->mask = 0;
    if (n < 2 || n > (1UL << 31))
        return -EINVAL;
    size_t bytes;
    if (__builtin_mul_overflow((size_t)n, esize, &bytes))
        return -EINVAL;
    fifo->data = kmalloc(bytes, gfp);
    if (!fifo->data)
        return -ENOMEM;
    fifo->mask = (unsigned int)n - 1;
    return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

// Here size is in bytes and the element count is rounded down to fit the caller's buffer: 100
// bytes of 8-byte elements give 12, hence 8 usable slots.
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
    size_t n = esize ? size / esize : 0;
    if (!is_power_of_2(n))
        n = rounddown_pow_of_two(n);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = (unsigned int)esize;
    fifo->data = buffer;
    if (n < 2) {
        fifo->mask = 0;
        return -EINVAL;
    }
    fifo->mask = (unsigned int)n - 1;
    return 0;
}

unsigned int __kfifo_used(const struct __kfifo *fifo)
{
    return __atomic_load_n(&fifo->in, __ATOMIC_ACQUIRE) - __atomic_load_n(&fifo->out, __ATOMIC_ACQUIRE);
}
// Writes both indices, so neither a reader nor a writer may be active.
void __kfifo_reset(struct __kfifo *fifo)
{
    st(&fifo->in, 0);
    st(&fifo->out, 0);
}
// Drops everything queued by moving out up to in. It writes only the reader's index, so it belongs
// to the reader and a writer may carry on.
void __kfifo_reset_out(struct __kfifo *fifo) { st(&fifo->out, ld(&fifo->in)); }
void __kfifo_skip(struct __kfifo *fifo)
{
    // Without this check, skipping on an empty fifo would push out past in and the used count
    // would wrap to a huge number.
    if (used_for_reader(fifo))
        st(&fifo->out, fifo->out + 1);
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
    // An unallocated fifo has mask 0, which the room calculation would count as one free slot, so
    // it must be caught before copying to null data.
    if (!fifo->mask)
        return 0;
    unsigned int room = unused_for_writer(fifo);
    if (len > room)
        len = room;
    copy_in(fifo, buf, len, fifo->in);
    st(&fifo->in, fifo->in + len);
    return len;
}
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
    unsigned int used = used_for_reader(fifo);
    if (len > used)
        len = used;
    copy_out(fifo, buf, len, fifo->out);
    return len;
}
// The index moves only after the copy, since the writer may reuse the slots as soon as it sees the
// new out.
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    st(&fifo->out, fifo->out + len);
    return len;
}

int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied)
{
    unsigned int n = fifo->esize ? (unsigned int)min_t(unsigned long, len / fifo->esize, UINT_MAX) : 0;
    unsigned int room = fifo->mask ? unused_for_writer(fifo) : 0;
    if (n > room)
        n = room;
    span s = spans(fifo, fifo->in, n);
    unsigned long left = copy_from_user((char *)fifo->data + s.first_off, from, s.first_len);
    // After a fault in the first part the second is not tried, so its bytes count as missing too.
    if (left)
        left += s.second_len;
    else
        left = copy_from_user(fifo->data, (const char __user *)from + s.first_len, s.second_len);
    // Rounds up so that a partly copied element is not published. With 4 elements of 4 bytes and 6
    // bytes left, 2 are lost, 2 are queued and copied reports 8, while the call still returns
    // -EFAULT.
    unsigned int lost = (unsigned int)DIV_ROUND_UP(left, fifo->esize ? fifo->esize : 1);
    n -= lost;
    st(&fifo->in, fifo->in + n);
    *copied = n * fifo->esize;
    return left ? -EFAULT : 0;
}

// Mirrors __kfifo_from_user: on a fault the elements that arrived whole are consumed, and the rest
// stay queued for another read.
int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied)
{
    unsigned int n = fifo->esize ? (unsigned int)min_t(unsigned long, len / fifo->esize, UINT_MAX) : 0;
    unsigned int used = used_for_reader(fifo);
    if (n > used)
        n = used;
    span s = spans(fifo, fifo->out, n);
    unsigned long left = copy_to_user(to, (const char *)fifo->data + s.first_off, s.first_len);
    if (left)
        left += s.second_len;
    else
        left = copy_to_user((char __user *)to + s.first_len, fifo->data, s.second_len);
    unsigned int lost = (unsigned int)DIV_ROUND_UP(left, fifo->esize ? fifo->esize : 1);
    n -= lost;
    st(&fifo->out, fifo->out + n);
    *copied = n * fifo->esize;
    return left ? -EFAULT : 0;
}

// ---------------------------------------------------------------- records
unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    unsigned int max = (1U << (recsize << 3)) - 1;
    return len > max ? max : len;
}

// All or nothing: a record that does not fit with its length bytes is refused with 0. A
// zero-length record also returns 0 although it is stored.
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
    // A record longer than its length field can say is refused: storing it
    // with a truncated length would corrupt every record after it.
    if (!fifo->mask || len > __kfifo_max_r(len, recsize) ||
        (unsigned long)len + recsize > unused_for_writer(fifo))
        return 0;
    poke_n(fifo, len, recsize);
    copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
    // One store publishes length and payload together, so the reader never sees a length without
    // its data.
    st(&fifo->in, fifo->in + len + (unsigned int)recsize);
    return len;
}

// Gives 0 both for an empty fifo and for a zero-length record at the front.
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
    return used_for_reader(fifo) ? peek_n(fifo, recsize) : 0;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    if (!used_for_reader(fifo))
        return 0;
    unsigned int n = peek_n(fifo, recsize);
    if (len > n)
        len = n;
    copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
    return len;
}

// Consumes the whole record even if the buffer is smaller: reading 4 bytes of a 10-byte record
// with recsize 2 moves out by 12, and the other 6 bytes are dropped.
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    if (!used_for_reader(fifo))
        return 0;
    unsigned int n = peek_n(fifo, recsize);
    len = __kfifo_out_peek_r(fifo, buf, len, recsize);
    st(&fifo->out, fifo->out + n + (unsigned int)recsize);
    return len;
}

void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
    if (!used_for_reader(fifo))
        return;
    unsigned int n = peek_n(fifo, recsize);
    st(&fifo->out, fifo->out + n + (unsigned int)recsize);
}

// Unlike __kfifo_in_r, an overlong request is cut to the largest record the length field allows. A
// lack of room returns 0 with copied at 0, so callers must check copied.
int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
                        size_t recsize)
{
    *copied = 0;
    unsigned int max = __kfifo_max_r(UINT_MAX, recsize);
    if (len > max)
        len = max;
    if (!fifo->mask || len + recsize > unused_for_writer(fifo))
        return 0;
    span s = spans(fifo, fifo->in + (unsigned int)recsize, (unsigned int)len);
    unsigned long left = copy_from_user((char *)fifo->data + s.first_off, from, s.first_len);
    if (!left)
        left = copy_from_user(fifo->data, (const char __user *)from + s.first_len, s.second_len);
    // Nothing has been published yet, so a fault leaves the fifo's contents as they were and the
    // partial bytes lie in free space.
    if (left)
        return -EFAULT;
    poke_n(fifo, (unsigned int)len, recsize);
    st(&fifo->in, fifo->in + (unsigned int)len + (unsigned int)recsize);
    *copied = (unsigned int)len;
    return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
                      size_t recsize)
{
    *copied = 0;
    if (!used_for_reader(fifo))
        return 0;
    unsigned int n = peek_n(fifo, recsize);
    if (len > n)
        len = n;
    span s = spans(fifo, fifo->out + (unsigned int)recsize, (unsigned int)len);
    unsigned long left = copy_to_user(to, (const char *)fifo->data + s.first_off, s.first_len);
    if (!left)
        left = copy_to_user((char __user *)to + s.first_len, fifo->data, s.second_len);
    // Leaving out unchanged keeps the record queued, so the read can be repeated after a fault. On
    // success the whole record goes, including bytes beyond len.
    if (left)
        return -EFAULT;
    st(&fifo->out, fifo->out + n + (unsigned int)recsize);
    *copied = (unsigned int)len;
    return 0;
}
