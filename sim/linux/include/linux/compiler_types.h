/*
 * Defines the address-space and section annotations as nothing, so kernel declarations compile as
 * ordinary C or C++, and turns the rest into compiler attributes.
 */
#pragma once
// Annotation macros of kernel code.
#define __user
#define __iomem
#define __force
#define __rcu
#define __init
#define __exit
#define __initdata
#define __must_check __attribute__((warn_unused_result))
#define __maybe_unused __attribute__((unused))
#define __always_unused __attribute__((unused))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __weak __attribute__((weak))
#define noinline __attribute__((noinline))

