// Product part of the management framework; journalled and scripted in
// "/var/lib/grelvin" beside the framework's calls, so their order shows.
#ifndef STAVORN_PRODUCT_H
#define STAVORN_PRODUCT_H
#ifdef __cplusplus
extern "C" {
#endif
int dmp_product_init(void);
int dmp_product_uninit(void);
#ifdef __cplusplus
}
#endif
#endif
