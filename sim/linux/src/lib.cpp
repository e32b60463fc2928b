// Library helpers: kstrto*, red-black trees, CRCs, hashes, MPI, notifiers.
#include "internal.h"

#include <crypto/hash.h>
#include <linux/crc16.h>
#include <linux/mpi.h>
#include <linux/notifier.h>
#include <linux/rbtree.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cctype>

// ---------------------------------------------------------------- kstrto*
// Parses like the kernel: optional sign handled by the signed forms, base 0
// detects 0x / 0 prefixes, one trailing newline allowed, nothing else.
static int parse_ull(const char *s, unsigned int base, unsigned long long *res)
{
    // Nothing is written to *res until the whole string has been accepted, so a caller's value
    // survives each error return here.
    if (!s)
        return -EINVAL;
    if (base == 0) {
        // The prefix counts only when a hex digit follows it. For "0x" alone the base becomes 8,
        // the digit 0 is read, the loop stops at the x and the trailing check returns -EINVAL.
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit((unsigned char)s[2])) {
            base = 16;
            s += 2;
        } else if (s[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
    }
    unsigned long long v = 0;
    size_t digits = 0;
    for (; *s; s++) {
        unsigned int d;
        char c = *s;
        if (c >= '0' && c <= '9')
            d = (unsigned)(c - '0');
        else if (c >= 'a' && c <= 'z')
            d = (unsigned)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'Z')
            d = (unsigned)(c - 'A' + 10);
        else
            break;
        // A digit too large for the base ends the number instead of failing at once. "129" in base
        // 8 reads 1 and 2, stops at 9, and is then refused because text is left over.
        if (d >= base)
            break;
        // Both steps are checked, since either can pass 64 bits. For 18446744073709551616 the
        // multiplication still fits, giving ...610, and adding the last 6 overflows, so the result
        // is -ERANGE.
        if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v))
            return -ERANGE;
        digits++;
    }
    // Catches the empty string, a bare sign passed on by the callers, and "0x" with an explicit
    // base 16, where the prefix was skipped and nothing followed.
    if (!digits)
        return -EINVAL;
    // "42\n", as written by echo to a sysfs entry, passes; "42\n\n" and "42 " fail at the next
    // check.
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = v;
    return 0;
}
// Accepts a single leading plus and leaves the rest to parse_ull, which knows no signs. A minus
// therefore fails here with -EINVAL.
int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    if (s && s[0] == '+')
        s++;
    return parse_ull(s, base, res);
}
int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long v;
    // The magnitude goes straight to parse_ull, not through kstrtoull, so that "-+5" is refused
    // instead of having its second sign stripped.
    if (s && s[0] == '-') {
        int rv = parse_ull(s + 1, base, &v);
        if (rv)
            return rv;
        // The negative range reaches one further than the positive one: a magnitude of 2^63 is
        // allowed and becomes LLONG_MIN. The negation that follows is done in unsigned arithmetic,
        // because negating that value as a long long would overflow.
        if (v > (unsigned long long)LLONG_MAX + 1)
            return -ERANGE;
        *res = (long long)(0 - v);
        return 0;
    }
    int rv = kstrtoull(s, base, &v);
    if (rv)
        return rv;
    if (v > (unsigned long long)LLONG_MAX)
        return -ERANGE;
    *res = (long long)v;
    return 0;
}
// Builds an unsigned parser for a narrower type: parse at full width, then check the range before
// the cast, so that nothing is silently truncated. With u8, "255" is stored and "256" gives
// -ERANGE with *res untouched.
#define KSTRTO_U(name, T, MAXV)                                      \
    int name(const char *s, unsigned int base, T *res)               \
    {                                                                \
        unsigned long long v;                                        \
        int rv = kstrtoull(s, base, &v);                             \
        if (rv)                                                      \
            return rv;                                               \
        if (v > (unsigned long long)(MAXV))                          \
            return -ERANGE;                                          \
        *res = (T)v;                                                 \
        return 0;                                                    \
    }
// Signed counterpart on top of kstrtoll, checking both ends before the cast. With s8, "-128" and
// "127" pass, while "-129" and "128" give -ERANGE.
#define KSTRTO_S(name, T, MINV, MAXV)                                \
    int name(const char *s, unsigned int base, T *res)               \
    {                                                                \
        long long v;                                                 \
        int rv = kstrtoll(s, base, &v);                              \
        if (rv)                                                      \
            return rv;                                               \
        if (v < (long long)(MINV) || v > (long long)(MAXV))          \
            return -ERANGE;                                          \
        *res = (T)v;                                                 \
        return 0;                                                    \
    }
KSTRTO_U(kstrtoul, unsigned long, ULONG_MAX)
KSTRTO_U(kstrtouint, unsigned int, UINT_MAX)
KSTRTO_U(kstrtou16, u16, U16_MAX)
KSTRTO_U(kstrtou8, u8, U8_MAX)
KSTRTO_S(kstrtol, long, LONG_MIN, LONG_MAX)
KSTRTO_S(kstrtoint, int, INT_MIN, INT_MAX)
KSTRTO_S(kstrtos16, s16, SHRT_MIN, SHRT_MAX)
KSTRTO_S(kstrtos8, s8, SCHAR_MIN, SCHAR_MAX)
int kstrtobool(const char *s, bool *res)
{
    if (!s)
        return -EINVAL;
    // The first character decides, and for o the second one as well; whatever follows is ignored,
    // so "yes" and "y" are equal. A lone "o" finds the terminator in s[1] and ends in -EINVAL with
    // *res unchanged.
    switch (s[0]) {
    case 'y': case 'Y': case 't': case 'T': case '1':
        *res = true;
        return 0;
    case 'n': case 'N': case 'f': case 'F': case '0':
        *res = false;
        return 0;
    case 'o': case 'O':
        if (s[1] == 'n' || s[1] == 'N') {
            *res = true;
            return 0;
        }
        if (s[1] == 'f' || s[1] == 'F') {
            *res = false;
            return 0;
        }
        break;
    default:
        break;
    }
    return -EINVAL;
}

// ---------------------------------------------------------------- rbtree
// Colour in bit 0 of the parent word: 0 red, 1 black.
#define RB_RED 0UL
#define RB_BLACK 1UL
// Nodes are aligned to more than one byte, so bit 0 of a parent pointer is free to hold the
// colour. Code that wants the pointer must go through rb_parent, which leaves the colour out.
static inline unsigned long rb_color(const rb_node *n) { return n->__rb_parent_color & 1UL; }
// A missing child counts as black, as the red-black rules require. The rebalancing code relies on
// this when it tests uncles and nephews that may be null.
static inline bool rb_is_black(const rb_node *n) { return !n || rb_color(n) == RB_BLACK; }
static inline bool rb_is_red(const rb_node *n) { return n && rb_color(n) == RB_RED; }
// Keeps the node's colour and replaces only the pointer; rb_set_color does the reverse. Rotations
// use this one, so they never change a colour themselves.
static inline void rb_set_parent(rb_node *n, rb_node *p) { n->__rb_parent_color = rb_color(n) | (unsigned long)p; }
static inline void rb_set_color(rb_node *n, unsigned long c) { n->__rb_parent_color = (n->__rb_parent_color & ~1UL) | c; }

// Lifts x's right child y into x's place and makes x its left child; y's old left subtree lies
// between the two in order, so it moves under x. The right child must exist. Order is kept,
// colours are left to the caller.
static void rb_rotate_left(rb_node *x, rb_root *root)
{
    rb_node *y = x->rb_right;
    rb_node *p = rb_parent(x);
    x->rb_right = y->rb_left;
    if (y->rb_left)
        rb_set_parent(y->rb_left, x);
    rb_set_parent(y, p);
    if (!p)
        root->rb_node = y;
    else if (p->rb_left == x)
        p->rb_left = y;
    else
        p->rb_right = y;
    y->rb_left = x;
    rb_set_parent(x, y);
}
// Mirror of rb_rotate_left: the left child must exist and takes x's place.
static void rb_rotate_right(rb_node *x, rb_root *root)
{
    rb_node *y = x->rb_left;
    rb_node *p = rb_parent(x);
    x->rb_left = y->rb_right;
    if (y->rb_right)
        rb_set_parent(y->rb_right, x);
    rb_set_parent(y, p);
    if (!p)
        root->rb_node = y;
    else if (p->rb_right == x)
        p->rb_right = y;
    else
        p->rb_left = y;
    y->rb_right = x;
    rb_set_parent(x, y);
}

// Rebalances after the caller has linked node as a leaf with its parent set and null children. The
// new node starts red, which keeps the black count of every path; only a red parent breaks a rule.
// Inserting 1, 2, 3 in turn: 3 lands red under red 2 with no uncle, so 2 turns black, 1 turns red,
// and a left rotation makes 2 the root.
void rb_insert_color(rb_node *node, rb_root *root)
{
    rb_set_color(node, RB_RED);
    rb_node *parent;
    while ((parent = rb_parent(node)) && rb_is_red(parent)) {
        // The grandparent exists: the parent is red and the root is black, so the parent cannot be
        // the root.
        rb_node *gparent = rb_parent(parent);
        if (parent == gparent->rb_left) {
            rb_node *uncle = gparent->rb_right;
            // With a red uncle, recolouring is enough: the grandparent hands its black down to
            // both children. Being red now, it may clash with its own parent, so the loop goes on
            // from there.
            if (rb_is_red(uncle)) {
                rb_set_color(uncle, RB_BLACK);
                rb_set_color(parent, RB_BLACK);
                rb_set_color(gparent, RB_RED);
                node = gparent;
                continue;
            }
            // An inner grandchild is first rotated to the outside, since the final rotation
            // repairs only a straight line. The two then swap roles, so parent again names the
            // upper node.
            if (parent->rb_right == node) {
                rb_rotate_left(parent, root);
                rb_node *tmp = parent;
                parent = node;
                node = tmp;
            }
            // The parent becomes the black top of this subtree with two red children. The black
            // count is the same as before, and the loop ends because node's parent is now black.
            rb_set_color(parent, RB_BLACK);
            rb_set_color(gparent, RB_RED);
            rb_rotate_right(gparent, root);
        } else {
            // Same cases with left and right exchanged.
            rb_node *uncle = gparent->rb_left;
            if (rb_is_red(uncle)) {
                rb_set_color(uncle, RB_BLACK);
                rb_set_color(parent, RB_BLACK);
                rb_set_color(gparent, RB_RED);
                node = gparent;
                continue;
            }
            if (parent->rb_left == node) {
                rb_rotate_right(parent, root);
                rb_node *tmp = parent;
                parent = node;
                node = tmp;
            }
            rb_set_color(parent, RB_BLACK);
            rb_set_color(gparent, RB_RED);
            rb_rotate_left(gparent, root);
        }
    }
    // Covers the first node of a tree and a root that was turned red by the uncle case. Blackening
    // the root adds one to every path alike, so the balance holds.
    rb_set_color(root->rb_node, RB_BLACK);
}

// Repairs the tree when the subtree at x has one black node fewer than its sibling's. The parent
// is passed separately because x may be null and then cannot name it. Each round either ends the
// shortage or moves it one level up.
static void rb_erase_fixup(rb_node *x, rb_node *parent, rb_root *root)
{
    while (x != root->rb_node && rb_is_black(x)) {
        if (!parent)
            break;
        if (x == parent->rb_left) {
            rb_node *w = parent->rb_right;
            // A red sibling is rotated above the parent, which gives x a black sibling and leads
            // to one of the cases below. The sibling w is never null here: its side has more black
            // nodes than x's side.
            if (rb_is_red(w)) {
                rb_set_color(w, RB_BLACK);
                rb_set_color(parent, RB_RED);
                rb_rotate_left(parent, root);
                w = parent->rb_right;
            }
            // No red nephew to borrow from: making w red shortens its side too, so the whole
            // subtree at parent is now one short and the loop continues there. If parent is red,
            // the loop stops and the last step blackens it, which settles the count.
            if (rb_is_black(w->rb_left) && rb_is_black(w->rb_right)) {
                rb_set_color(w, RB_RED);
                x = parent;
                parent = rb_parent(x);
            } else {
                // Only the near nephew is red. Rotating it above w puts a red node on the far
                // side, which the final rotation needs.
                if (rb_is_black(w->rb_right)) {
                    rb_set_color(w->rb_left, RB_BLACK);
                    rb_set_color(w, RB_RED);
                    rb_rotate_right(w, root);
                    w = parent->rb_right;
                }
                // w takes over the parent's place and colour, the parent goes down as an extra
                // black on x's side, and the far nephew turns black to replace w on its own side.
                // All counts match, so x is set to the root to finish.
                rb_set_color(w, rb_color(parent));
                rb_set_color(parent, RB_BLACK);
                if (w->rb_right)
                    rb_set_color(w->rb_right, RB_BLACK);
                rb_rotate_left(parent, root);
                x = root->rb_node;
                break;
            }
        } else {
            // Mirror image for x as right child; the far nephew is now w's left child.
            rb_node *w = parent->rb_left;
            if (rb_is_red(w)) {
                rb_set_color(w, RB_BLACK);
                rb_set_color(parent, RB_RED);
                rb_rotate_right(parent, root);
                w = parent->rb_left;
            }
            if (rb_is_black(w->rb_left) && rb_is_black(w->rb_right)) {
                rb_set_color(w, RB_RED);
                x = parent;
                parent = rb_parent(x);
            } else {
                if (rb_is_black(w->rb_left)) {
                    rb_set_color(w->rb_right, RB_BLACK);
                    rb_set_color(w, RB_RED);
                    rb_rotate_left(w, root);
                    w = parent->rb_left;
                }
                rb_set_color(w, rb_color(parent));
                rb_set_color(parent, RB_BLACK);
                if (w->rb_left)
                    rb_set_color(w->rb_left, RB_BLACK);
                rb_rotate_right(parent, root);
                x = root->rb_node;
                break;
            }
        }
    }
    // A red x takes the missing black itself. x is null when the last node has been removed and
    // the tree is empty.
    if (x)
        rb_set_color(x, RB_BLACK);
}

// Hangs v, which may be null, where u was. It changes neither the children of u or v nor any
// colour; rb_erase joins those up afterwards.
static void rb_transplant(rb_node *u, rb_node *v, rb_root *root)
{
    rb_node *p = rb_parent(u);
    if (!p)
        root->rb_node = v;
    else if (u == p->rb_left)
        p->rb_left = v;
    else
        p->rb_right = v;
    if (v)
        rb_set_parent(v, p);
}

void rb_erase(rb_node *z, rb_root *root)
{
    rb_node *x;
    rb_node *xparent;
    // What counts is the colour that disappears from the tree, not always z's own: with two
    // children it is replaced below by the successor's.
    unsigned long removed_color = rb_color(z);
    if (!z->rb_left) {
        x = z->rb_right;
        xparent = rb_parent(z);
        rb_transplant(z, x, root);
    } else if (!z->rb_right) {
        x = z->rb_left;
        xparent = rb_parent(z);
        rb_transplant(z, x, root);
    } else {
        // With two children, z is replaced by its in-order successor y, the leftmost node of the
        // right subtree. y has no left child, so taking it out of its old place is the simple
        // case.
        rb_node *y = z->rb_right;
        while (y->rb_left)
            y = y->rb_left;
        removed_color = rb_color(y);
        x = y->rb_right;
        // When y is z's direct child, it moves up together with its right subtree, so x stays
        // under y. Using rb_parent(y) here would name z, which is leaving the tree.
        if (rb_parent(y) == z) {
            xparent = y;
        } else {
            xparent = rb_parent(y);
            rb_transplant(y, y->rb_right, root);
            y->rb_right = z->rb_right;
            rb_set_parent(y->rb_right, y);
        }
        rb_transplant(z, y, root);
        y->rb_left = z->rb_left;
        rb_set_parent(y->rb_left, y);
        // Wearing z's colour, y leaves the counts at z's position unchanged; the only loss is at
        // y's old place.
        rb_set_color(y, rb_color(z));
    }
    // Losing a red node changes no black count. In a tree of black 2 with red 1 and 3, erasing 2
    // moves 3 up and paints it black, and no repair is needed.
    if (removed_color == RB_BLACK)
        rb_erase_fixup(x, xparent, root);
}

rb_node *rb_first(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return n;
}
rb_node *rb_last(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return n;
}
rb_node *rb_next(const rb_node *node)
{
    // A node marked as being in no tree has no neighbours to look for.
    if (RB_EMPTY_NODE(node))
        return nullptr;
    // The successor is the leftmost node of the right subtree if there is one. Otherwise it is the
    // first ancestor reached from its left side: with 2 over 1 and 3, going up from 1 gives 2, and
    // from 3 runs past the root and gives null.
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left)
            node = node->rb_left;
        return const_cast<rb_node *>(node);
    }
    rb_node *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}
// Mirror of rb_next: rightmost node of the left subtree, else the first ancestor reached from its
// right side.
rb_node *rb_prev(const rb_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_left) {
        node = node->rb_left;
        while (node->rb_right)
            node = node->rb_right;
        return const_cast<rb_node *>(node);
    }
    rb_node *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}
// Puts n into victim's position with its colour and links, without comparing or rebalancing, so n
// must sort exactly where victim did. victim keeps its old links.
void rb_replace_node(rb_node *victim, rb_node *n, rb_root *root)
{
    rb_node *parent = rb_parent(victim);
    *n = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, n);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, n);
    if (!parent)
        root->rb_node = n;
    else if (parent->rb_left == victim)
        parent->rb_left = n;
    else
        parent->rb_right = n;
}

// ---------------------------------------------------------------- CRCs
const u16 crc16_table[256] = {
    0x0000, 0xc0c1, 0xc181, 0x0140, 0xc301, 0x03c0, 0x0280, 0xc241,
    0xc601, 0x06c0, 0x0780, 0xc741, 0x0500, 0xc5c1, 0xc481, 0x0440,
    0xcc01, 0x0cc0, 0x0d80, 0xcd41, 0x0f00, 0xcfc1, 0xce81, 0x0e40,
    0x0a00, 0xcac1, 0xcb81, 0x0b40, 0xc901, 0x09c0, 0x0880, 0xc841,
    0xd801, 0x18c0, 0x1980, 0xd941, 0x1b00, 0xdbc1, 0xda81, 0x1a40,
    0x1e00, 0xdec1, 0xdf81, 0x1f40, 0xdd01, 0x1dc0, 0x1c80, 0xdc41,
    0x1400, 0xd4c1, 0xd581, 0x1540, 0xd701, 0x17c0, 0x1680, 0xd641,
    0xd201, 0x12c0, 0x1380, 0xd341, 0x1100, 0xd1c1, 0xd081, 0x1040,
    0xf001, 0x30c0, 0x3180, 0xf141, 0x3300, 0xf3c1, 0xf281, 0x3240,
    0x3600, 0xf6c1, 0xf781, 0x3740, 0xf501, 0x35c0, 0x3480, 0xf441,
    0x3c00, 0xfcc1, 0xfd81, 0x3d40, 0xff01, 0x3fc0, 0x3e80, 0xfe41,
    0xfa01, 0x3ac0, 0x3b80, 0xfb41, 0x3900, 0xf9c1, 0xf881, 0x3840,
    0x2800, 0xe8c1, 0xe981, 0x2940, 0xeb01, 0x2bc0, 0x2a80, 0xea41,
    0xee01, 0x2ec0, 0x2f80, 0xef41, 0x2d00, 0xedc1, 0xec81, 0x2c40,
    0xe401, 0x24c0, 0x2580, 0xe541, 0x2700, 0xe7c1, 0xe681, 0x2640,
    0x2200, 0xe2c1, 0xe381, 0x2340, 0xe101, 0x21c0, 0x2080, 0xe041,
    0xa001, 0x60c0, 0x6180, 0xa141, 0x6300, 0xa3c1, 0xa281, 0x6240,
    0x6600, 0xa6c1, 0xa781, 0x6740, 0xa501, 0x65c0, 0x6480, 0xa441,
    0x6c00, 0xacc1, 0xad81, 0x6d40, 0xaf01, 0x6fc0, 0x6e80, 0xae41,
    0xaa01, 0x6ac0, 0x6b80, 0xab41, 0x6900, 0xa9c1, 0xa881, 0x6840,
    0x7800, 0xb8c1, 0xb981, 0x7940, 0xbb01, 0x7bc0, 0x7a80, 0xba41,
    0xbe01, 0x7ec0, 0x7f80, 0xbf41, 0x7d00, 0xbdc1, 0xbc81, 0x7c40,
    0xb401, 0x74c0, 0x7580, 0xb541, 0x7700, 0xb7c1, 0xb681, 0x7640,
    0x7200, 0xb2c1, 0xb381, 0x7340, 0xb101, 0x71c0, 0x7080, 0xb041,
    0x5000, 0x90c1, 0x9181, 0x5140, 0x9301, 0x53c0, 0x5280, 0x9241,
    0x9601, 0x56c0, 0x5780, 0x9741, 0x5500, 0x95c1, 0x9481, 0x5440,
    0x9c01, 0x5cc0, 0x5d80, 0x9d41, 0x5f00, 0x9fc1, 0x9e81, 0x5e40,
    0x5a00, 0x9ac1, 0x9b81, 0x5b40, 0x9901, 0x59c0, 0x5880, 0x9841,
    0x8801, 0x48c0, 0x4980, 0x8941, 0x4b00, 0x8bc1, 0x8a81, 0x4a40,
    0x4e00, 0x8ec1, 0x8f81, 0x4f40, 0x8d01, 0x4dc0, 0x4c80, 0x8c41,
    0x4400, 0x84c1, 0x8581, 0x4540, 0x8701, 0x47c0, 0x4680, 0x8641,
    0x8201, 0x42c0, 0x4380, 0x8341, 0x4100, 0x81c1, 0x8081, 0x4040};
// Works a byte at a time from the low end. The running value is passed in and returned, so a
// buffer may be fed in pieces by handing each result to the next call; a length of 0 returns crc
// unchanged.
u16 crc16(u16 crc, const u8 *buffer, size_t len)
{
    while (len--)
        crc = (u16)((crc >> 8) ^ crc16_table[(crc ^ *buffer++) & 0xff]);
    return crc;
}

// ---------------------------------------------------------------- shash
struct crypto_shash {
    // Points at a method table owned by OpenSSL, so freeing the tfm leaves it alone.
    const EVP_MD *md;
};
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
    (void)type;
    (void)mask;
    const EVP_MD *md = nullptr;
    std::string n = alg_name ? alg_name : "";
    if (n == "sha256")
        md = EVP_sha256();
    else if (n == "sha384")
        md = EVP_sha384();
    else if (n == "sha512")
        md = EVP_sha512();
    else if (n == "sha1")
        md = EVP_sha1();
    else if (n == "md5")
        md = EVP_md5();
    else if (n == "sm3")
        md = EVP_get_digestbyname("SM3");
    // An unknown name and an SM3 that OpenSSL cannot supply both end here. The name is checked
    // before the simulated allocation failure, so -ENOENT takes precedence over -ENOMEM.
    if (!md)
        return (struct crypto_shash *)ERR_PTR(-ENOENT);
    if (simk::alloc_should_fail())
        return (struct crypto_shash *)ERR_PTR(-ENOMEM);
    return new crypto_shash{md};
}
void crypto_free_shash(struct crypto_shash *tfm)
{
    // Error pointers are accepted, so a caller may pass on whatever crypto_alloc_shash returned.
    if (!IS_ERR_OR_NULL(tfm))
        delete tfm;
}
unsigned int crypto_shash_digestsize(struct crypto_shash *tfm) { return (unsigned)EVP_MD_get_size(tfm->md); }
// The running hash state lives in an OpenSSL context reached through ctx_handle, so the size is
// one pointer for each algorithm.
unsigned int crypto_shash_descsize(struct crypto_shash *tfm) { (void)tfm; return sizeof(void *); }
int crypto_shash_init(struct shash_desc *desc)
{
    // ctx_handle must be null or a live context on entry, because anything else would be used as
    // one. An existing context is reused, so calling init again starts a new hash without
    // allocating.
    EVP_MD_CTX *c = (EVP_MD_CTX *)desc->ctx_handle;
    if (!c) {
        c = EVP_MD_CTX_new();
        if (!c)
            return -ENOMEM;
        desc->ctx_handle = c;
    }
    return EVP_DigestInit_ex(c, desc->tfm->md, nullptr) == 1 ? 0 : -EINVAL;
}
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    EVP_MD_CTX *c = (EVP_MD_CTX *)desc->ctx_handle;
    if (!c)
        return -EINVAL;
    return EVP_DigestUpdate(c, data, len) == 1 ? 0 : -EINVAL;
}
int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
    EVP_MD_CTX *c = (EVP_MD_CTX *)desc->ctx_handle;
    if (!c)
        return -EINVAL;
    int ok = EVP_DigestFinal_ex(c, out, nullptr);
    // The context is released whether or not the digest succeeded. A further update or final then
    // returns -EINVAL until init is called again.
    EVP_MD_CTX_free(c);
    desc->ctx_handle = nullptr;
    return ok == 1 ? 0 : -EINVAL;
}
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    int rv = crypto_shash_init(desc);
    if (!rv)
        rv = crypto_shash_update(desc, data, len);
    if (!rv)
        return crypto_shash_final(desc, out);
    // final frees the context itself, so this is reached only when init or update failed. The
    // handle is still null if the context could not be allocated.
    if (desc->ctx_handle) {
        EVP_MD_CTX_free((EVP_MD_CTX *)desc->ctx_handle);
        desc->ctx_handle = nullptr;
    }
    return rv;
}

// ---------------------------------------------------------------- MPI
struct gcry_mpi {
    BIGNUM *bn;
};
MPI mpi_alloc(unsigned int nlimbs)
{
    (void)nlimbs;
    // The limb count is not needed, since a BIGNUM grows as values are stored in it.
    if (simk::alloc_should_fail())
        return nullptr;
    MPI m = new gcry_mpi{BN_new()};
    return m;
}
MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes)
{
    MPI m = mpi_alloc(0);
    // The bytes are read as an unsigned big-endian number: 01 00 gives 256.
    if (m)
        BN_bin2bn((const unsigned char *)xbuffer, (int)nbytes, m->bn);
    return m;
}
void mpi_free(MPI a)
{
    if (!a)
        return;
    // Wipes the digits before releasing them, as the number may be key material.
    BN_clear_free(a->bn);
    delete a;
}
int mpi_powm(MPI res, MPI base, MPI exp, MPI mod)
{
    // A zero modulus gets its own error here; a failure inside BN_mod_exp is reported as -ENOMEM
    // whatever its cause.
    if (BN_is_zero(mod->bn))
        return -EINVAL;
    BN_CTX *ctx = BN_CTX_new();
    if (!ctx)
        return -ENOMEM;
    int ok = BN_mod_exp(res->bn, base->bn, exp->bn, mod->bn, ctx);
    BN_CTX_free(ctx);
    return ok ? 0 : -ENOMEM;
}
int mpi_cmp(MPI u, MPI v) { return BN_cmp(u->bn, v->bn); }
int mpi_cmp_ui(MPI u, unsigned long v)
{
    // BN_cmp compares two BIGNUMs, so the plain integer is wrapped in a temporary one for the
    // call.
    BIGNUM *b = BN_new();
    BN_set_word(b, v);
    int r = BN_cmp(u->bn, b);
    BN_free(b);
    return r;
}
unsigned int mpi_get_nbits(MPI a) { return (unsigned)BN_num_bits(a->bn); }
int mpi_read_buffer(MPI a, u8 *buf, unsigned int buf_len, unsigned int *nbytes, int *sign)
{
    // The shortest length without leading zero bytes: 256 needs 2 bytes, and zero needs none.
    // Callers wanting a fixed width must pad on the left themselves.
    unsigned int n = (unsigned)BN_num_bytes(a->bn);
    if (sign)
        *sign = BN_is_negative(a->bn);
    // On -EOVERFLOW the sign has already been stored, but buf and *nbytes are untouched.
    if (buf_len < n)
        return -EOVERFLOW;
    BN_bn2bin(a->bn, buf);
    *nbytes = n;
    return 0;
}
void *mpi_get_buffer(MPI a, unsigned int *nbytes, int *sign)
{
    unsigned int n = (unsigned)BN_num_bytes(a->bn);
    // For the value zero one byte is still requested, so that the caller gets a buffer while
    // *nbytes is 0. The caller owns the result and releases it with kfree.
    u8 *buf = (u8 *)kmalloc(n ? n : 1, GFP_KERNEL);
    if (!buf)
        return nullptr;
    if (mpi_read_buffer(a, buf, n ? n : 1, nbytes, sign)) {
        kfree(buf);
        return nullptr;
    }
    return buf;
}

// ---------------------------------------------------------------- notifiers
static int chain_register(struct notifier_block **nl, struct notifier_block *n)
{
    // nl points at the link to be changed, first the head and then each next field, so inserting
    // at the front needs no special case.
    while (*nl) {
        if (*nl == n) {
            WARN(1, "notifier callback %p already registered", (void *)n->notifier_call);
            return -EEXIST;
        }
        // Higher priorities come first, and the strict comparison puts equal ones in order of
        // registration. In a chain of 10 and 0, a block of priority 5 goes between them and
        // another 0 goes last.
        if (n->priority > (*nl)->priority)
            break;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    // Readers of atomic chains walk them without the lock: the new block is
    // complete before it is published.
    __atomic_store_n(nl, n, __ATOMIC_RELEASE);
    return 0;
}
static int chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
    while (*nl) {
        if (*nl == n) {
            // n->next is kept, so a walker that is standing on n can still reach the rest of the
            // chain.
            __atomic_store_n(nl, n->next, __ATOMIC_RELEASE);
            return 0;
        }
        nl = &(*nl)->next;
    }
    return -ENOENT;
}
static int chain_call(struct notifier_block **nl, unsigned long val, void *v)
{
    // The result is that of the last callback run, not a combination of them; an empty chain gives
    // NOTIFY_DONE.
    int ret = NOTIFY_DONE;
    struct notifier_block *nb = __atomic_load_n(nl, __ATOMIC_ACQUIRE);
    while (nb) {
        // The next link is read before the callback runs, so the walk does not depend on the
        // block's own link afterwards.
        struct notifier_block *next = __atomic_load_n(&nb->next, __ATOMIC_ACQUIRE);
        ret = nb->notifier_call(nb, val, v);
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next;
    }
    return ret;
}
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = chain_register(&nh->head, nb);
    spin_unlock_irqrestore(&nh->lock, flags);
    return ret;
}
// Waits for running callers, so it may sleep and must not be called from a callback of an atomic
// chain: that callback's own read-side section would never end. The spinlock is dropped before the
// wait for the same reason, as sleeping under it is not allowed.
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = chain_unregister(&nh->head, nb);
    spin_unlock_irqrestore(&nh->lock, flags);
    // A caller on another CPU may still be inside the block's callback: once
    // this returns, the block (and the module holding its code) may go.
    synchronize_rcu();
    return ret;
}
// Atomic chains run their callbacks inside an RCU read-side section, so a
// callback that sleeps is reported and unregistering waits for callers.
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
    rcu_read_lock();
    int ret = chain_call(&nh->head, val, v);
    rcu_read_unlock();
    return ret;
}
// A semaphore guards this kind of chain, so its callbacks may sleep. They must not register or
// unregister on the same chain, since the write side would wait for the read lock their caller
// holds.
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
    down_write(&nh->rwsem);
    int ret = chain_register(&nh->head, nb);
    up_write(&nh->rwsem);
    return ret;
}
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
    // The write lock is granted only after calls in progress have left the chain, so no RCU wait
    // is needed here.
    down_write(&nh->rwsem);
    int ret = chain_unregister(&nh->head, nb);
    up_write(&nh->rwsem);
    return ret;
}
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
    int ret = NOTIFY_DONE;
    // An empty chain is skipped without touching the semaphore. chain_call loads the head again
    // under the lock, so this early look decides nothing else.
    if (READ_ONCE(nh->head)) {
        down_read(&nh->rwsem);
        ret = chain_call(&nh->head, val, v);
        up_read(&nh->rwsem);
    }
    return ret;
}
// Raw chains take no lock at all; their callers must keep registration, removal and calls from
// colliding.
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb) { return chain_register(&nh->head, nb); }
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb) { return chain_unregister(&nh->head, nb); }
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v) { return chain_call(&nh->head, val, v); }

// Unlike the kstrto* family this reports no errors: it stops at the first character that is not a
// digit of the base and hands that position back through endp. "12abc" in base 10 gives 12 with
// endp at "abc"; "-5" gives 0 with endp at the minus, as signs are not read. cp must not be null.
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    const char *p = cp;
    if (base == 0) {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) {
            base = 16;
            p += 2;
        } else if (p[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    unsigned long v = 0;
    for (;; p++) {
        unsigned int d;
        if (*p >= '0' && *p <= '9')
            d = (unsigned)(*p - '0');
        else if (*p >= 'a' && *p <= 'z')
            d = (unsigned)(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'Z')
            d = (unsigned)(*p - 'A' + 10);
        else
            break;
        if (d >= base)
            break;
        v = v * base + d;
    }
    if (endp)
        *endp = (char *)p;
    return v;
}
