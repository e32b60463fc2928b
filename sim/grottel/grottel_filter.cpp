// Argument filters of feature records and requests: comma-separated
// "key=value" pairs with hexadecimal values ("module=0xc,info=0x24").
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/kstrtox.h>
#include <linux/module.h>
#include <linux/string.h>

#include "grottel.h"

int dms_filter_parse(const char *text, struct dms_filter_pair *pairs, int max)
{
    int n = 0;
    const char *p = text;

    if (!text)
        return 0;
    while (*p) {
        const char *eq = strchr(p, '=');
        const char *end = strchr(p, ',');
        char digits[20];
        size_t klen;
        size_t vlen;
        u64 value;

        if (!end)
            end = p + strlen(p);
        if (!eq || eq > end)
            return -EINVAL;
        klen = (size_t)(eq - p);
        vlen = (size_t)(end - eq - 1);
        if (klen == 0 || klen >= DMS_FILTER_KEY_LEN || vlen == 0 || vlen >= sizeof(digits))
            return -EINVAL;
        memcpy(digits, eq + 1, vlen);
        digits[vlen] = '\0';
        // kstrtoull with base 16 takes an optional "0x" itself.
        if (kstrtoull(digits, 16, (unsigned long long *)&value))
            return -EINVAL;
        if (n >= max || n >= DMS_FILTER_MAX_PAIRS)
            return -EINVAL;
        memcpy(pairs[n].key, p, klen);
        pairs[n].key[klen] = '\0';
        pairs[n].value = value;
        n++;
        if (!*end)
            break;
        p = end + 1;
        if (!*p)
            return -EINVAL;  // a trailing comma
    }
    return n;
}
EXPORT_SYMBOL(dms_filter_parse);

bool dms_filter_match(const char *filter, const char *args)
{
    struct dms_filter_pair want[DMS_FILTER_MAX_PAIRS];
    struct dms_filter_pair have[DMS_FILTER_MAX_PAIRS];
    int nw;
    int nh;
    int i;
    int j;

    if (!filter)
        return true;
    nw = dms_filter_parse(filter, want, DMS_FILTER_MAX_PAIRS);
    nh = dms_filter_parse(args, have, DMS_FILTER_MAX_PAIRS);
    if (nw < 0 || nh < 0)
        return false;
    for (i = 0; i < nw; i++) {
        bool found = false;
        for (j = 0; j < nh && !found; j++)
            found = strcmp(want[i].key, have[j].key) == 0 && want[i].value == have[j].value;
        if (!found)
            return false;
    }
    return true;
}
EXPORT_SYMBOL(dms_filter_match);
