// The image and revocation-list check tool: command table, configuration,
// signed-image layout and the verifying commands.
#ifndef BRENNIK_TOOL_H
#define BRENNIK_TOOL_H

#include <stdint.h>
#include <stdio.h>

#include "cmsvlt.h"

// Exit status of every failure: outside the outcome codes 0 to 6, so that a
// caller never reads a failure as an outcome (the full code is in the log).
#define BRENNIK_EXIT_FAILURE 255

#define FILE_TYPE_CRL 0
#define FILE_TYPE_IMAGE 1
#define SIGN_TYPE_PKCS 0
#define SIGN_TYPE_PSS 1

#define IMAGE_HEADER_SIZE 0x2000U
#define IMAGE_CODE_LEN_OFFSET 0x045CU
#define IMAGE_TRAILER_FLAG_OFFSET 0x04E0U
#define IMAGE_TRAILER_FLAG 0xABCD1234AA55AA55ULL
#define IMAGE_NVCNT_OFFSET 0x0B18U
#define IMAGE_NVCNT_MAGIC 0x5A5AA5A5U
#define IMAGE_CMS_AREA_PKCS 0x2000U
#define IMAGE_CMS_AREA_PSS 0x4000U
#define IMAGE_INI_AREA 0x800U
#define IMAGE_BLOCK_HEADER 16U
#define IMAGE_CRL_MAX 0x200000U
#define CRL_FILE_MAX 0x200000U
#define ANY_FILE_MAX 0x10000000U

struct crl_buffer {
    uint64_t size;
    uint8_t *buf;
};

struct crl_info {
    crl_buffer device_crl;
    crl_buffer update_crl;
    crl_buffer image;
    uint32_t root_cert_len;
    const uint8_t *root_cert;
};

struct image_file_info {
    const uint8_t *cms_block;
    const uint8_t *cms_data;
    uint32_t cms_len;
    const uint8_t *ini_block;
    const uint8_t *ini_data;
    uint32_t ini_len;
    const uint8_t *crl_block;
    const uint8_t *crl_data;
    uint32_t crl_len;
    uint32_t root_cert_len;
    const uint8_t *root_cert;
};

struct NvcntRecord {
    uint32_t magic;
    uint32_t nvcnt;
};

typedef int32_t (*verify_cmd_func)(char **argv, crl_info *info);
struct verify_cmd_entry {
    int32_t cmd;
    int32_t argc;
    verify_cmd_func func;
};
extern const verify_cmd_entry g_verify_cmd_func_map[5];

// Built-in trust anchors, one per signing hierarchy; provided by the unit the
// build generates from the configured certificate files (length 0 when the
// build has none).
struct BrennikRootCert {
    const uint8_t *der;
    uint32_t len;
};
const BrennikRootCert *BrennikGetRootCert(int32_t sign_type);

int brennik_main(int argc, char **argv);
void print_usage(FILE *stream);
int32_t check_root_user(void);
int32_t verify_tool_check_arg(int32_t op_type, int32_t argc);
void free_crl_info(crl_info *info);

int32_t search_conf_value(FILE *fp, const char *delim, const char *key, char *out, uint32_t cap);
int32_t get_psscfg_by_local_file(char *content, uint32_t cap);
int32_t get_psscfg(int32_t *sign_type);

int32_t verify_tool_check_file_size(int32_t type, uint64_t size);
int32_t read_file_to_buffer(const char *path, int32_t type, uint8_t **buf, uint64_t *size);

int32_t parse_image_file(const char *path, crl_info *info, image_file_info *img);
int32_t parse_image_blocks(crl_info *info, image_file_info *img);
int32_t check_nvcnt_record(const NvcntRecord *rec, uint32_t *nvcnt);
int32_t get_image_nvcnt(const char *image, const char *out);
int32_t write_nvcnt_to_file(const char *out, uint32_t nvcnt);

int32_t verify_tool_get_image_crl(char **argv, crl_info *info);
int32_t verify_tool_cmp_crl_timestamp(char **argv, crl_info *info);
int32_t verify_tool_check_crl_validity(char **argv, crl_info *info);
int32_t verify_tool_verify_img_by_crl(char **argv, crl_info *info);
int32_t verify_tool_get_img_nvcnt(char **argv, crl_info *info);

int32_t cmp_crl_with_retry(int32_t sign_type, const char *path1, const char *path2, crl_info *info);
int32_t cmp_crl_files(const char *path1, const char *path2, crl_info *info);
int32_t verify_image_file(const char *image, const char *crl, crl_info *info);
int32_t verify_image_cms(image_file_info *img);

// Creates or truncates an output file with mode 0640, never through a link.
int32_t write_output_file(const char *path, const uint8_t *data, uint32_t len);

#endif
