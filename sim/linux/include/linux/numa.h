#pragma once
#include <linux/cpumask.h>

// NUMA nodes as the test describes them (sim_numa_set_nodes; one node
// without limits otherwise).
#define MAX_NUMNODES 1024
int num_online_nodes(void);
bool node_online(int nid);
#define for_each_online_node(nid) for ((nid) = 0; (nid) < num_online_nodes(); (nid)++)
// Memory of a node: totalram and freeram in pages of mem_unit bytes.
struct sysinfo {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram;
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalswap;
    unsigned long freeswap;
    unsigned short procs;
    unsigned short pad;
    unsigned long totalhigh;
    unsigned long freehigh;
    unsigned int mem_unit;
};
void si_meminfo_node(struct sysinfo *val, int nid);
// Vendor extension: the nodes holding AI CPUs of the device, in node
// order; the number of such nodes, of which at most `max` are written.
int numa_ai_cpu_nodes(unsigned int device, u32 *nids, u32 max);
