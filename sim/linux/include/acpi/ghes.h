#pragma once
#include <linux/notifier.h>
#include <linux/types.h>
// A generic error data entry of the firmware's error status block: the
// 64-byte head (revision below 0x300) or 72 bytes with the time stamp
// (0x300 and above), followed by error_data_length bytes of section.
struct acpi_hest_generic_data {
    u8 section_type[16];
    u32 error_severity;
    u16 revision;
    u8 validation_bits;
    u8 flags;
    u32 error_data_length;
    u8 fru_id[16];
    u8 fru_text[20];
} __attribute__((packed));
struct acpi_hest_generic_data_v300 {
    struct acpi_hest_generic_data head;
    u64 time_stamp;
} __attribute__((packed));
#define ACPI_HEST_GEN_DATA_HEAD_LEN 64U
#define ACPI_HEST_GEN_DATA_V300_HEAD_LEN 72U
// Vendor-record chain: every entry of an error status block is handed to
// its notifiers (severity, entry) from the error source's work item, in
// process context.
int ghes_register_vendor_record_notifier(struct notifier_block *nb);
void ghes_unregister_vendor_record_notifier(struct notifier_block *nb);
