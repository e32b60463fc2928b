/*
 * Declares a lookup of the machine's firmware identification strings, each selected by a dmi_field
 * value.
 */
#pragma once
enum dmi_field { DMI_NONE, DMI_BIOS_VENDOR, DMI_BIOS_VERSION, DMI_BIOS_DATE, DMI_SYS_VENDOR, DMI_PRODUCT_NAME,
                 DMI_PRODUCT_VERSION, DMI_PRODUCT_SERIAL, DMI_PRODUCT_UUID, DMI_BOARD_VENDOR, DMI_BOARD_NAME,
                 DMI_STRING_MAX };
const char *dmi_get_system_info(int field);
