#pragma once
#include <linux/mm.h>

#define HUGETLB_ALLOC_NONE 0x00
#define HUGETLB_ALLOC_NORMAL 0x01
#define HUGETLB_ALLOC_BUDDY 0x02
#define HUGETLB_ALLOC_NORECLAIM 0x04
#define HPAGE_SIZE (2UL << 20)
#define HPAGE_SHIFT 21

// Vendor kernel extension: a 2 MiB compound page on the node (or null).
struct page *hugetlb_alloc_hugepage(int nid, int flag);
