#pragma once
// First-in first-out queues of fixed-size elements in a power-of-two ring,
// as the kernel's kfifo: byte fifos (struct kfifo), typed fifos
// (DECLARE_KFIFO(name, type, size), DECLARE_KFIFO_PTR(name, type)) and
// record fifos (struct kfifo_rec_ptr_1/_2: each record carries a 1- or
// 2-byte length). One reader and one writer may work without a lock;
// several of either need one (the _spinlocked forms take it).
// The ring itself is the member `core` (C++ allows no member named like
// its struct). Counts passed to and returned from the macros are in elements (bytes for
// byte and record fifos).
#include <linux/kernel.h>
#include <linux/gfp.h>
#include <linux/spinlock.h>
#include <linux/log2.h>

struct __kfifo {
    unsigned int in;    // elements written so far (wraps)
    unsigned int out;   // elements read so far (wraps)
    unsigned int mask;  // ring size - 1
    unsigned int esize;
    void *data;
};

// The union's extra members carry the element type, the record-length size
// (as an array bound of recsize + 1) and the type of buffers in and out.
#define __KFIFO_HEAD(datatype, recsize, ptrtype) \
    union {                                      \
        struct __kfifo core;                     \
        datatype *type;                          \
        const datatype *const_type;              \
        char (*rectype)[(recsize) + 1];          \
        ptrtype *ptr;                            \
        ptrtype const *ptr_const;                \
    }
#define __STRUCT_KFIFO(type, size, recsize, ptrtype)                                          \
    {                                                                                         \
        __KFIFO_HEAD(type, recsize, ptrtype);                                                 \
        type buf[((size) < 2 || ((size) & ((size)-1))) ? -1 : (size)];                        \
    }
#define __STRUCT_KFIFO_PTR(type, recsize, ptrtype) \
    {                                              \
        __KFIFO_HEAD(type, recsize, ptrtype);      \
        type buf[0];                               \
    }
#define STRUCT_KFIFO(type, size) struct __STRUCT_KFIFO(type, size, 0, type)
#define STRUCT_KFIFO_PTR(type) struct __STRUCT_KFIFO_PTR(type, 0, type)
#define STRUCT_KFIFO_REC_1(size) struct __STRUCT_KFIFO(unsigned char, size, 1, void)
#define STRUCT_KFIFO_REC_2(size) struct __STRUCT_KFIFO(unsigned char, size, 2, void)

struct kfifo __STRUCT_KFIFO_PTR(unsigned char, 0, void);
struct kfifo_rec_ptr_1 __STRUCT_KFIFO_PTR(unsigned char, 1, void);
struct kfifo_rec_ptr_2 __STRUCT_KFIFO_PTR(unsigned char, 2, void);

#define DECLARE_KFIFO_PTR(fifo, type) STRUCT_KFIFO_PTR(type) fifo
#define DECLARE_KFIFO(fifo, type, size) STRUCT_KFIFO(type, size) fifo
#define INIT_KFIFO(fifo)                                                                  \
    (void)({                                                                              \
        __typeof__(&(fifo)) __t = &(fifo);                                                \
        __kfifo_setup(&__t->core, __t->buf, sizeof(__t->buf) / sizeof(*__t->buf),      \
                      sizeof(*__t->buf));                                                 \
    })
#define DEFINE_KFIFO(fifo, type, size) \
    DECLARE_KFIFO(fifo, type, size) = {{{0, 0, (size)-1, sizeof(type), (fifo).buf}}, {}}

#define __kfifo_recsize_of(fifo) (sizeof(*(fifo)->rectype) - 1)
#define __kfifo_is_ptr(fifo) (sizeof((fifo)->buf) == 0)

// Layer functions behind the macros (element counts; records in bytes).
void __kfifo_setup(struct __kfifo *fifo, void *buf, unsigned int nelem, size_t esize);
int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp);
void __kfifo_free(struct __kfifo *fifo);
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);
unsigned int __kfifo_used(const struct __kfifo *fifo);
unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied);
void __kfifo_reset(struct __kfifo *fifo);
void __kfifo_reset_out(struct __kfifo *fifo);
void __kfifo_skip(struct __kfifo *fifo);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
                        size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
                      size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);

#define kfifo_initialized(fifo) ((fifo)->core.mask != 0)
#define kfifo_esize(fifo) ((fifo)->core.esize)
#define kfifo_recsize(fifo) (__kfifo_recsize_of(fifo))
#define kfifo_size(fifo) ((fifo)->core.mask + 1)
#define kfifo_reset(fifo) __kfifo_reset(&(fifo)->core)
#define kfifo_reset_out(fifo) __kfifo_reset_out(&(fifo)->core)
#define kfifo_len(fifo) __kfifo_used(&(fifo)->core)
#define kfifo_is_empty(fifo) (kfifo_len(fifo) == 0)
#define kfifo_is_full(fifo) (kfifo_len(fifo) > (fifo)->core.mask)
#define kfifo_avail(fifo)                                                                        \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        const size_t __rs = __kfifo_recsize_of(__t);                                             \
        unsigned int __a = kfifo_size(__t) - kfifo_len(__t);                                     \
        __rs ? (__a <= __rs ? 0U : __kfifo_max_r(__a - (unsigned)__rs, __rs)) : __a;             \
    })
#define kfifo_skip(fifo)                                                                         \
    (void)({                                                                                     \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        const size_t __rs = __kfifo_recsize_of(__t);                                             \
        if (__rs)                                                                                \
            __kfifo_skip_r(&__t->core, __rs);                                                   \
        else                                                                                     \
            __kfifo_skip(&__t->core);                                                           \
    })
// Length of the next record (record fifos) or the element size.
#define kfifo_peek_len(fifo)                                                                     \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        const size_t __rs = __kfifo_recsize_of(__t);                                             \
        __rs ? __kfifo_len_r(&__t->core, __rs) : __t->core.esize;                              \
    })

// Only for fifos declared as pointers (struct kfifo, DECLARE_KFIFO_PTR):
// size is rounded up to a power of two; below 2 gives -EINVAL.
#define kfifo_alloc(fifo, size, gfp_mask)                                                        \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        __kfifo_is_ptr(__t) ? __kfifo_alloc(&__t->core, (size), sizeof(*__t->type), (gfp_mask)) \
                            : -EINVAL;                                                           \
    })
#define kfifo_free(fifo)                                                                         \
    (void)({                                                                                     \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        if (__kfifo_is_ptr(__t))                                                                 \
            __kfifo_free(&__t->core);                                                           \
    })
// Uses a caller's buffer of `size` bytes, rounded down to a power of two
// of elements.
#define kfifo_init(fifo, buffer, size)                                                           \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        __kfifo_is_ptr(__t) ? __kfifo_init(&__t->core, (buffer), (size), sizeof(*__t->type))    \
                            : -EINVAL;                                                           \
    })

// One element by value (kfifo_put) or into *val (kfifo_get, kfifo_peek):
// 1 when done, 0 when full or empty.
#define kfifo_put(fifo, val)                                                                     \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        __typeof__(*__t->const_type) __v = (val);                                                \
        const size_t __rs = __kfifo_recsize_of(__t);                                             \
        __rs ? (__kfifo_in_r(&__t->core, &__v, sizeof(__v), __rs) ? 1U : 0U)                   \
             : __kfifo_in(&__t->core, &__v, 1);                                                 \
    })
#define kfifo_get(fifo, val)                                                                     \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        __typeof__(__t->ptr) __p = (val);                                                        \
        const size_t __rs = __kfifo_recsize_of(__t);                                             \
        __rs ? (__kfifo_out_r(&__t->core, __p, sizeof(*__p), __rs) ? 1U : 0U)                  \
             : __kfifo_out(&__t->core, __p, 1);                                                 \
    })
#define kfifo_peek(fifo, val)                                                                    \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        __typeof__(__t->ptr) __p = (val);                                                        \
        const size_t __rs = __kfifo_recsize_of(__t);                                             \
        __rs ? (__kfifo_out_peek_r(&__t->core, __p, sizeof(*__p), __rs) ? 1U : 0U)             \
             : __kfifo_out_peek(&__t->core, __p, 1);                                            \
    })

// Up to n elements (a record fifo takes one whole record or nothing, and
// gives at most n bytes of the next record): the count done.
#define kfifo_in(fifo, buf, n)                                                                   \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        __typeof__(__t->ptr_const) __b = (buf);                                                  \
        const size_t __rs = __kfifo_recsize_of(__t);                                             \
        __rs ? __kfifo_in_r(&__t->core, __b, (n), __rs) : __kfifo_in(&__t->core, __b, (n));    \
    })
#define kfifo_out(fifo, buf, n)                                                                  \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        __typeof__(__t->ptr) __b = (buf);                                                        \
        const size_t __rs = __kfifo_recsize_of(__t);                                             \
        __rs ? __kfifo_out_r(&__t->core, __b, (n), __rs) : __kfifo_out(&__t->core, __b, (n));  \
    })
#define kfifo_out_peek(fifo, buf, n)                                                             \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        __typeof__(__t->ptr) __b = (buf);                                                        \
        const size_t __rs = __kfifo_recsize_of(__t);                                             \
        __rs ? __kfifo_out_peek_r(&__t->core, __b, (n), __rs)                                   \
             : __kfifo_out_peek(&__t->core, __b, (n));                                          \
    })
#define kfifo_in_spinlocked(fifo, buf, n, lock)                                                  \
    ({                                                                                           \
        unsigned long __flags;                                                                   \
        unsigned int __r;                                                                        \
        spin_lock_irqsave(lock, __flags);                                                        \
        __r = kfifo_in(fifo, buf, n);                                                            \
        spin_unlock_irqrestore(lock, __flags);                                                   \
        __r;                                                                                     \
    })
#define kfifo_out_spinlocked(fifo, buf, n, lock)                                                 \
    ({                                                                                           \
        unsigned long __flags;                                                                   \
        unsigned int __r;                                                                        \
        spin_lock_irqsave(lock, __flags);                                                        \
        __r = kfifo_out(fifo, buf, n);                                                           \
        spin_unlock_irqrestore(lock, __flags);                                                   \
        __r;                                                                                     \
    })
#define kfifo_in_locked kfifo_in_spinlocked
#define kfifo_out_locked kfifo_out_spinlocked

// User copies (len in bytes): 0 or -EFAULT; *copied gets the bytes moved.
// Only whole elements move; a partly mapped user range moves what lies
// before the gap.
#define kfifo_from_user(fifo, from, len, copied)                                                 \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        const size_t __rs = __kfifo_recsize_of(__t);                                             \
        __rs ? __kfifo_from_user_r(&__t->core, (from), (len), (copied), __rs)                   \
             : __kfifo_from_user(&__t->core, (from), (len), (copied));                          \
    })
#define kfifo_to_user(fifo, to, len, copied)                                                     \
    ({                                                                                           \
        __typeof__((fifo) + 1) __t = (fifo);                                                     \
        const size_t __rs = __kfifo_recsize_of(__t);                                             \
        __rs ? __kfifo_to_user_r(&__t->core, (to), (len), (copied), __rs)                       \
             : __kfifo_to_user(&__t->core, (to), (len), (copied));                              \
    })
