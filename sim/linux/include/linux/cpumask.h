/*
 * Declares the CPU queries and implements CPU masks as 16 words of 64 bits. The online and
 * possible loops count from 0 up to the CPU count, while for_each_cpu visits the bits set in a
 * mask. Single-CPU helpers ignore or report clear a number of NR_CPUS or more, which includes a
 * negative one once converted to unsigned. Mask updates are plain reads and writes, so callers
 * sharing a mask must serialise them.
 */
#pragma once
#include <linux/types.h>
#include <linux/bitops.h>
unsigned int num_online_cpus(void);
unsigned int num_possible_cpus(void);
int smp_processor_id(void);
int raw_smp_processor_id(void);
int get_cpu(void);
void put_cpu(void);
bool cpu_online(unsigned int cpu);
int cpu_to_node(int cpu);
int numa_node_id(void);
int nr_node_ids_fn(void);
#define nr_cpu_ids num_possible_cpus()
#define for_each_online_cpu(cpu) for ((cpu) = 0; (cpu) < (int)num_online_cpus(); (cpu)++)
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < (int)num_possible_cpus(); (cpu)++)

// CPU masks: a fixed bitmap of NR_CPUS bits (128 bytes).
#define NR_CPUS 1024
struct cpumask {
    unsigned long bits[NR_CPUS / BITS_PER_LONG];
};
typedef struct cpumask cpumask_t;
#define cpumask_bits(maskp) ((maskp)->bits)
static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *m)
{
    if (cpu < NR_CPUS)
        m->bits[cpu / BITS_PER_LONG] |= 1UL << (cpu % BITS_PER_LONG);
}
static inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *m)
{
    if (cpu < NR_CPUS)
        m->bits[cpu / BITS_PER_LONG] &= ~(1UL << (cpu % BITS_PER_LONG));
}
static inline int cpumask_test_cpu(unsigned int cpu, const struct cpumask *m)
{
    return cpu < NR_CPUS && ((m->bits[cpu / BITS_PER_LONG] >> (cpu % BITS_PER_LONG)) & 1UL);
}
static inline void cpumask_clear(struct cpumask *m)
{
    for (unsigned int i = 0; i < NR_CPUS / BITS_PER_LONG; i++)
        m->bits[i] = 0;
}
static inline void cpumask_copy(struct cpumask *dst, const struct cpumask *src) { *dst = *src; }
// The first set CPU, or NR_CPUS when the mask is empty.
static inline unsigned int cpumask_next(int n, const struct cpumask *m)
{
    // The search starts after n, so -1 begins at CPU 0, and n = 1023 skips the loop and gives
    // NR_CPUS.
    for (unsigned int cpu = (unsigned int)(n + 1); cpu < NR_CPUS; cpu++)
        if (cpumask_test_cpu(cpu, m))
            return cpu;
    return NR_CPUS;
}
static inline unsigned int cpumask_first(const struct cpumask *m) { return cpumask_next(-1, m); }
static inline bool cpumask_empty(const struct cpumask *m) { return cpumask_first(m) >= NR_CPUS; }
static inline unsigned int cpumask_weight(const struct cpumask *m)
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < NR_CPUS / BITS_PER_LONG; i++)
        n += (unsigned int)__builtin_popcountl(m->bits[i]);
    return n;
}
// Ends with cpu equal to NR_CPUS. The mask is read again at each step, so bits changed ahead of
// cpu affect the walk.
#define for_each_cpu(cpu, mask) for ((cpu) = cpumask_first(mask); (cpu) < NR_CPUS; (cpu) = cpumask_next((cpu), (mask)))
// A mask of the one CPU (static storage, as the kernel's).
const struct cpumask *cpumask_of(unsigned int cpu);
