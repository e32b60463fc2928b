#include "aicpu_sim_journal.h"
#include "stavorn_product.h"

#include <string>

extern "C" int dmp_product_init(void)
{
    int r = static_cast<int>(sim_journal::Scripted("grelvin", "dmp_product_init", 0));
    sim_journal::Append("grelvin", "dmp_product_init -> " + std::to_string(r));
    return r;
}

extern "C" int dmp_product_uninit(void)
{
    sim_journal::Append("grelvin", "dmp_product_uninit");
    return 0;
}
