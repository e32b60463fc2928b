#pragma once
#include <linux/types.h>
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
struct cpumask {
    unsigned long bits[1];
};
// The mask holding only `cpu` (cpu below 64).
const struct cpumask *cpumask_of(unsigned int cpu);
