// The bounds-checked functions as a host module's exports: the module
// binds libhelvast and offers its entries by name to the modules that
// link it.
#include <linux/module.h>

#include <helvast.h>
#include <helvast_scanf.h>

EXPORT_SYMBOL(memcpy_s);
EXPORT_SYMBOL(memmove_s);
EXPORT_SYMBOL(memset_s);
EXPORT_SYMBOL(strcpy_s);
EXPORT_SYMBOL(strncpy_s);
EXPORT_SYMBOL(strcat_s);
EXPORT_SYMBOL(strncat_s);
EXPORT_SYMBOL(sprintf_s);
EXPORT_SYMBOL(vsprintf_s);
EXPORT_SYMBOL(snprintf_s);
EXPORT_SYMBOL(vsnprintf_s);
EXPORT_SYMBOL(sscanf_s);

static int __init brackwen_init(void) { return 0; }
static void __exit brackwen_exit(void) {}
module_init(brackwen_init);
module_exit(brackwen_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("bounds-checked memory and string functions");
