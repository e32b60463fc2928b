#pragma once
// Builds generic error data entries as the firmware lays them out (UEFI
// CPER): the entry head (64 bytes, or 72 from revision 0x300 on) and a
// section of one of the collector's six types.
#include <cstddef>
#include <cstdint>
#include <vector>

enum cper_kind { CPER_MEM, CPER_OEM2, CPER_ARM, CPER_OEM2_TS, CPER_PCIE_LOCAL, CPER_COMMON, CPER_UNKNOWN };

// The 16 bytes of the section type as stored in the head.
std::vector<uint8_t> cper_guid(cper_kind kind);
// The entry: head with the kind's GUID, the revision and the section's
// length, then the section.
std::vector<uint8_t> cper_entry(cper_kind kind, const std::vector<uint8_t> &section, uint16_t revision = 0x0201);

// Little-endian field writers over a section.
void cper_put(std::vector<uint8_t> &s, size_t off, uint64_t v, unsigned width);

// Sections with the fields the collector reads.
std::vector<uint8_t> cper_mem(uint64_t bits, uint16_t node, uint16_t card, uint16_t module);
std::vector<uint8_t> cper_oem2(uint32_t bits, uint8_t socket, uint8_t module, uint8_t sub);
std::vector<uint8_t> cper_pcie_local(uint64_t bits, uint8_t socket, uint8_t sub);
std::vector<uint8_t> cper_common(uint8_t socket, uint8_t subsys, uint8_t module, uint8_t sub, uint32_t dump_bytes);
struct cper_arm_err {
    uint16_t vbits;
    uint8_t type;
    uint16_t multi;
    uint64_t info;
};
// Head, error-information entries, context entries of the given register
// sizes, and `vendor` bytes of vendor information (socket at byte 13 when
// byte 12 bit 0 is set).
std::vector<uint8_t> cper_arm(uint32_t bits, uint64_t mpidr, const std::vector<cper_arm_err> &errs,
                              const std::vector<uint32_t> &ctx_regs, size_t vendor, int socket = -1);
