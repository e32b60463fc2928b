// Entry, command table, signature-scheme configuration, file loading and the
// commands of the image and revocation-list check tool.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brennik_tool.h"
#include "helvast.h"
#include "ring_log.h"

// Stands in for the pkcs value when pss.cfg is absent; get_psscfg turns "off" into SIGN_TYPE_PSS,
// so PSS is the default.
#define DEFAULT_PKCS_CONF "off"
#define PSS_CFG_PATH "/etc/pss.cfg"
#define CONF_LINE_MAX 1024
#define OUTPUT_FILE_MODE 0640

// Each row holds the command number, the exact argc and the handler. argc counts the program name
// and the command, so "brennik 0 img out" gives 4. Handlers index argv without checking, so a
// row's argc must cover the highest index its handler reads.
const verify_cmd_entry g_verify_cmd_func_map[5] = {
    {0, 4, verify_tool_get_image_crl},     {1, 4, verify_tool_cmp_crl_timestamp},
    {2, 3, verify_tool_check_crl_validity}, {3, 4, verify_tool_verify_img_by_crl},
    {4, 5, verify_tool_get_img_nvcnt},
};

// ---- small helpers -------------------------------------------------------

// A decimal number and nothing else; refuses empty text, signs other than one
// leading '-', trailing characters and values outside int32.
static bool parse_decimal(const char *text, int32_t *out)
{
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    const char *p = text;
    if (*p == '-') {
        p++;
    }
    if (*p == '\0') {
        return false;
    }
    // strtol alone would skip leading blanks, accept a '+' and stop quietly at the first odd
    // character; scanning first turns "4x" or " 4" into a refusal.
    for (const char *q = p; *q != '\0'; q++) {
        if (*q < '0' || *q > '9') {
            return false;
        }
    }
    // strtol sets errno on overflow but never clears it. Where long has 64 bits, 2147483648
    // converts without error and is caught by the range test instead.
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (errno != 0 || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = (int32_t)v;
    return true;
}

// Points info at the built-in root certificate, which stays borrowed and is not freed by
// free_crl_info. On failure both fields are cleared, so a certificate from an earlier attempt
// cannot stay in use.
static bool root_cert_of(int32_t sign_type, crl_info *info)
{
    const BrennikRootCert *root = BrennikGetRootCert(sign_type);
    if (root == nullptr || root->der == nullptr || root->len == 0) {
        BRN_MAJOR("root certificate of sign type %d is not configured in this build, refuse to verify.", sign_type);
        fprintf(stderr, "brennik: this build has no root certificate for sign type %d; it cannot verify.\n",
                sign_type);
        info->root_cert = nullptr;
        info->root_cert_len = 0;
        return false;
    }
    info->root_cert = root->der;
    info->root_cert_len = root->len;
    return true;
}

static void release_slot(crl_buffer *slot)
{
    CmsvltFreeWithNullCheck(slot->buf);
    slot->buf = nullptr;
    slot->size = 0;
}

// Loads a file into a slot of crl_info, replacing what the slot held before.
static int32_t load_slot(const char *path, int32_t type, crl_buffer *slot)
{
    // The old buffer goes first, so pointers into it, such as those in an image_file_info, are
    // dead from here on. A failed load leaves the slot empty, because read_file_to_buffer sets its
    // outputs only on success.
    release_slot(slot);
    return read_file_to_buffer(path, type, &slot->buf, &slot->size);
}

// Works at any alignment and on either host byte order: the bytes 78 56 34 12 give 0x12345678. The
// casts keep the shift of the top byte out of signed int.
static uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

static uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

// An existing file is emptied and keeps its own mode, since OUTPUT_FILE_MODE counts only at
// creation, less the umask. A failed write leaves a partial file behind; a len of 0 gives an empty
// file and success.
int32_t write_output_file(const char *path, const uint8_t *data, uint32_t len)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, OUTPUT_FILE_MODE);
    if (fd < 0) {
        BRN_MAJOR("fopen failed. (out_path=\"%s\")", path);
        return (int32_t)CMSVLT_ERR_FILE_OPEN;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        BRN_MAJOR("fopen failed. (out_path=\"%s\")", path);
        close(fd);
        return (int32_t)CMSVLT_ERR_FILE_OPEN;
    }
    uint32_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done. An interrupted call is
    // repeated; a return of 0 counts as failure, which keeps the loop from spinning.
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            BRN_MAJOR("write file failed. (out_path=\"%s\"; errno=%d; re_len=%d)", path, errno, (int)done);
            close(fd);
            return (int32_t)CMSVLT_ERR_FILE_WRITE;
        }
        done += (uint32_t)n;
    }
    // Some file systems report a failed write only at close, so close must succeed too.
    if (close(fd) != 0) {
        BRN_MAJOR("write file failed. (out_path=\"%s\"; errno=%d; re_len=%d)", path, errno, (int)done);
        return (int32_t)CMSVLT_ERR_FILE_WRITE;
    }
    return 0;
}

// ---- entry ---------------------------------------------------------------

void print_usage(FILE *stream)
{
    if (stream == nullptr) {
        fprintf(stderr, "stream is null.\n");
        return;
    }
    fprintf(stream, "Usage:\tbrennik [OPTIONS] [CMD]\n");
    fprintf(stream, "Cmd:\n");
    fprintf(stream, "    0 [image path] [output crl file path]          get crl file from input image.\n");
    fprintf(stream, "    1 [crl file1 path] [crl file2 path]            compare crl file timestamp.\n");
    fprintf(stream, "    2 [crl file path]                              check crl file integrity.\n");
    fprintf(stream, "    3 [crl file path] [image path]                 verify image with input crl file.\n");
    fprintf(stream, "    4 [image type] [image path] [nvcnt file path]  get nvcnt from image.\n");
    fprintf(stream, "Options:\n");
    fprintf(stream, "    --help               Help info.\n");
    fprintf(stream, "see '/var/log/quesmir/upgrade_crl.log' for detail operation log.\n");
}

int32_t check_root_user(void)
{
    // Looks up the real user, not the effective one, and goes by the account name. Messages go to
    // stdout because brennik_main calls this before it sets up the log directory.
    struct passwd *pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_name == nullptr) {
        printf("Operating upgrade, but user invalid(null)\n");
    } else if (strcmp(pw->pw_name, "root") != 0) {
        printf("Operating upgrade, but user invalid. (pw_name=\"%s\")\n", pw->pw_name);
    } else {
        return 0;
    }
    printf("Only root has the authentication to execute this tool.\n");
    return -1;
}

// Must succeed before a handler is called, as the handlers read argv[2] and beyond unchecked. The
// count has to match exactly: command 4 with argc 4 is refused like an unknown command.
int32_t verify_tool_check_arg(int32_t op_type, int32_t argc)
{
    for (const verify_cmd_entry &e : g_verify_cmd_func_map) {
        if (e.cmd == op_type) {
            if (e.argc != argc) {
                BRN_MAJOR("parameter num not right. (op_type=%d; argc=%d)", op_type, argc);
                return -1;
            }
            return 0;
        }
    }
    BRN_MAJOR("input parameter is not valid. (op_type=%d)", op_type);
    return -1;
}

void free_crl_info(crl_info *info)
{
    if (info == nullptr) {
        return;
    }
    release_slot(&info->device_crl);
    release_slot(&info->update_crl);
    release_slot(&info->image);
}

// Maps a handler's result onto the exit status: outcomes 0 to 6 as they are,
// every failure code onto one status of its own.
static int exit_status_of(int32_t result)
{
    // An exit status keeps only its low 8 bits, so a code such as 0x100 passed on unchanged would
    // read as 0. Here it becomes 255, as does -1.
    if (result >= 0 && result <= 6) {
        return result;
    }
    BRN_MAJOR("torvel crl tool failed. (result=0x%x)", (unsigned)result);
    return BRENNIK_EXIT_FAILURE;
}

// Runs one command per process. The root check comes first, so even --help needs root, and help is
// printed before the log directory is touched. The handler's full result goes to the log before
// exit_status_of narrows it.
int brennik_main(int argc, char **argv)
{
    if (argc < 2 || argv == nullptr) {
        printf("input parameter number is illegal!\n");
        return BRENNIK_EXIT_FAILURE;
    }
    if (check_root_user() != 0) {
        return BRENNIK_EXIT_FAILURE;
    }
    if (strcmp(argv[1], "--help") == 0) {
        print_usage(stdout);
        return 0;
    }
    (void)MkdirLogPath();
    int32_t op_type = 0;
    if (!parse_decimal(argv[1], &op_type)) {
        BRN_MAJOR("input parameter is not valid. (op_type=\"%s\")", argv[1]);
        BRN_MAJOR("verify_tool_check_arg failed. (ret=%d)", -1);
        return BRENNIK_EXIT_FAILURE;
    }
    int32_t ret = verify_tool_check_arg(op_type, argc);
    if (ret != 0) {
        BRN_MAJOR("verify_tool_check_arg failed. (ret=%d)", ret);
        return BRENNIK_EXIT_FAILURE;
    }
    crl_info info;
    // Zeroing is required: load_slot releases a slot before filling it, and free_crl_info releases
    // all three, including those the command never loaded.
    memset(&info, 0, sizeof(info));
    for (const verify_cmd_entry &e : g_verify_cmd_func_map) {
        if (e.cmd == op_type) {
            ret = e.func(argv, &info);
            break;
        }
    }
    BRN_SUGGESTION("torvel crl tool operation. (result=0x%x)", (unsigned)ret);
    free_crl_info(&info);
    return exit_status_of(ret);
}

// ---- configuration ---------------------------------------------------------

int32_t search_conf_value(FILE *fp, const char *delim, const char *key, char *out, uint32_t cap)
{
    if (cap < 1 || cap > CONF_LINE_MAX) {
        BRN_MAJOR("The variable len is invalid. (len=%d)", (int)cap);
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    if (fp == nullptr || delim == nullptr || key == nullptr || out == nullptr) {
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    char line[CONF_LINE_MAX];
    // The first line whose first token equals the key and that has a value wins. With delim "=",
    // "pkcs=on" yields "on". Blanks are not trimmed: "pkcs =on" does not match, and "pkcs= on"
    // yields " on".
    while (fgets(line, sizeof(line), fp) != nullptr) {
        size_t n = strlen(line);
        if (n == 0 || line[0] == '\n') {
            continue;
        }
        if (line[n - 1] == '\n') {
            line[n - 1] = '\0';
        }
        if (strstr(line, key) == nullptr) {
            continue;
        }
        char *save = nullptr;
        char *first = strtok_r(line, delim, &save);
        if (first == nullptr || strcmp(first, key) != 0) {
            continue;
        }
        // strtok_r skips runs of delimiters, so "pkcs=" has no second token and the search moves
        // on to the next line.
        char *value = strtok_r(nullptr, delim, &save);
        if (value == nullptr) {
            continue;
        }
        if (strcpy_s(out, cap, value) != EOK) {
            BRN_MAJOR("Failed to invoke strcpy_s to copy the variable right.");
            return (int32_t)CMSVLT_ERR_COPY;
        }
        return 0;
    }
    return (int32_t)CMSVLT_ERR_FILE_READ;
}

int32_t get_psscfg_by_local_file(char *content, uint32_t cap)
{
    if (content == nullptr || cap < 1 || cap > CONF_LINE_MAX) {
        BRN_MAJOR("The variable content or len is invalid. (len=%d)", (int)cap);
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    char path[PATH_MAX] = {0};
    if (TorvelRootPath(PSS_CFG_PATH, path, sizeof(path)) != 0) {
        BRN_MAJOR("Failed to open pss.cfg.");
        return (int32_t)CMSVLT_ERR_FILE_READ;
    }
    struct stat st;
    // Only a file that does not exist selects the default. Other stat errors fall through to the
    // open instead of being taken for "off".
    if (stat(path, &st) != 0 && errno == ENOENT) {
        if (strcpy_s(content, cap, DEFAULT_PKCS_CONF) != EOK) {
            BRN_MAJOR("Failed to invoke strcpy_s to copy the variable DEFAULT_PKCS_CONF.");
            return (int32_t)CMSVLT_ERR_COPY;
        }
        BRN_SUGGESTION("The pss.cfg doesn't exist. (content=\"%s\")", content);
        return 0;
    }
    FILE *fp = CmsvltFileOpen(path, "r");
    if (fp == nullptr) {
        BRN_MAJOR("Failed to open pss.cfg.");
        return (int32_t)CMSVLT_ERR_FILE_READ;
    }
    char pss_conf[CONF_LINE_MAX] = {0};
    int32_t ret = search_conf_value(fp, "=", "pkcs", pss_conf, sizeof(pss_conf));
    (void)CmsvltFileClose(fp);
    if (ret != 0) {
        BRN_MAJOR("Failed to search pss configuration.");
        return ret;
    }
    if (strcpy_s(content, cap, pss_conf) != EOK) {
        BRN_MAJOR("Failed to invoke strcpy_s to copy the variable pss_conf.");
        return (int32_t)CMSVLT_ERR_FILE_READ;
    }
    BRN_SUGGESTION("The pss.cfg does exist. (content=\"%s\")", content);
    return 0;
}

int32_t get_psscfg(int32_t *sign_type)
{
    if (sign_type == nullptr) {
        BRN_MAJOR("The variable sign is NULL.");
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    char value[CONF_LINE_MAX] = {0};
    int32_t ret = get_psscfg_by_local_file(value, sizeof(value));
    if (ret != 0) {
        BRN_MAJOR("Failed to invoke get_psscfg_by_local_file.");
        return ret;
    }
    // The match is exact. Other text, such as "ON" or "on" with a trailing carriage return, is an
    // error and leaves *sign_type unchanged.
    if (strcmp(value, "on") == 0) {
        *sign_type = SIGN_TYPE_PKCS;
    } else if (strcmp(value, "off") == 0) {
        *sign_type = SIGN_TYPE_PSS;
    } else {
        BRN_MAJOR("The configuration in pss.cfg is invalid.");
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    return 0;
}

// ---- file loading ----------------------------------------------------------

int32_t verify_tool_check_file_size(int32_t type, uint64_t size)
{
    // Accepted sizes are 1 byte to 2 MiB for a CRL and 8 KiB to 256 MiB for an image. Later casts
    // of sizes to uint32_t rely on these limits staying below 4 GiB.
    if (size == 0 || size > ANY_FILE_MAX) {
        BRN_MAJOR("CmsvltFileGetSize out of range. (size=0x%llx)", (unsigned long long)size);
        return (int32_t)CMSVLT_ERR_FILE_EMPTY;
    }
    if (type == FILE_TYPE_CRL && size > CRL_FILE_MAX) {
        BRN_MAJOR("file_size out of range. (size=0x%llx)", (unsigned long long)size);
        return (int32_t)CMSVLT_ERR_FILE_EMPTY;
    }
    if (type == FILE_TYPE_IMAGE && size < IMAGE_HEADER_SIZE) {
        BRN_MAJOR("imagefile_size out of range. (size=0x%llx)", (unsigned long long)size);
        return (int32_t)CMSVLT_ERR_FILE_EMPTY;
    }
    return 0;
}

// Reads the whole file into a new buffer that the caller then owns. After an error, a short read
// included, *buf and *size still hold what the caller put there.
int32_t read_file_to_buffer(const char *path, int32_t type, uint8_t **buf, uint64_t *size)
{
    if (path == nullptr || buf == nullptr || size == nullptr) {
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    FILE *fp = CmsvltFileOpen(path, "rb");
    if (fp == nullptr) {
        BRN_MAJOR("open crl file failed. (file=\"%s\")", path);
        return (int32_t)CMSVLT_ERR_FILE_OPEN;
    }
    uint64_t file_size = CmsvltFileGetSize(fp);
    int32_t ret = verify_tool_check_file_size(type, file_size);
    if (ret != 0) {
        BRN_MAJOR("verify_tool_check_file_size file size out of range. (type=%d; size=0x%lx)", type,
                  (unsigned long)file_size);
        (void)CmsvltFileClose(fp);
        return ret;
    }
    uint8_t *data = nullptr;
    uint32_t mret = CmsvltMalloc((void **)&data, file_size);
    if (mret != CMSVLT_OK) {
        BRN_MAJOR("CmsvltMalloc failed.");
        (void)CmsvltFileClose(fp);
        return (int32_t)mret;
    }
    uint64_t got = CmsvltFileRead(data, file_size, fp);
    (void)CmsvltFileClose(fp);
    if (got != file_size) {
        BRN_MAJOR("read crl file failed. (file_path=\"%s\"; read_size=%u)", path, (unsigned)got);
        CmsvltFree(data);
        return (int32_t)CMSVLT_ERR_FILE_READ;
    }
    *buf = data;
    *size = file_size;
    return 0;
}

// ---- signed image layout ---------------------------------------------------

static void record_blocks(const uint8_t *base, uint64_t t, uint32_t area, image_file_info *img)
{
    // The blocks lie back to back: CMS area, 0x800 bytes of INI area, then the CRL. Each starts
    // with a 16-byte header whose last four bytes give the payload length. The caller must already
    // know that the CRL header ends inside the buffer; the lengths read here are still unchecked.
    img->cms_block = base + t;
    img->ini_block = base + t + area;
    img->crl_block = base + t + area + IMAGE_INI_AREA;
    img->cms_data = img->cms_block + IMAGE_BLOCK_HEADER;
    img->ini_data = img->ini_block + IMAGE_BLOCK_HEADER;
    img->crl_data = img->crl_block + IMAGE_BLOCK_HEADER;
    img->cms_len = le32(img->cms_block + 12);
    img->ini_len = le32(img->ini_block + 12);
    img->crl_len = le32(img->crl_block + 12);
}

// Locates the blocks behind the code and fills img with pointers into info->image.buf, valid until
// that slot is reloaded or freed. Returns 0, an error code, or 6 when PSS is configured and the
// sizes do not add up. After a failure img may be partly filled.
int32_t parse_image_blocks(crl_info *info, image_file_info *img)
{
    if (info == nullptr || img == nullptr || info->image.buf == nullptr || info->image.size < IMAGE_HEADER_SIZE) {
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    const uint8_t *base = info->image.buf;
    uint64_t s = info->image.size;
    if (le64(base + IMAGE_TRAILER_FLAG_OFFSET) != IMAGE_TRAILER_FLAG) {
        BRN_MAJOR("this image file do not have cms crl file.");
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    int32_t sign_type = SIGN_TYPE_PSS;
    int32_t ret = get_psscfg(&sign_type);
    if (ret != 0) {
        BRN_MAJOR("Failed to invoke the get_psscfg. (ret=%u)", (unsigned)ret);
        return ret;
    }
    // All positions are 64-bit: a code length near 4 GiB cannot wrap them.
    uint64_t l = le32(base + IMAGE_CODE_LEN_OFFSET);
    // The padding is 17 to 32 bytes, never 0, and ends on a 16-byte boundary. A code length of
    // 0x1234 leaves remainder 4, so 28 bytes follow and t is 0x3250; a length of 0x1000 gets the
    // full 32 and t is 0x3020.
    uint64_t t = IMAGE_HEADER_SIZE + l + (32 - (l % 16));
    uint32_t area = (sign_type == SIGN_TYPE_PKCS) ? IMAGE_CMS_AREA_PKCS : IMAGE_CMS_AREA_PSS;
    // This is the end of the CRL header: with t = 0x3020 and the PKCS area, 0x3020 + 0x2000 +
    // 0x800 + 0x10 = 0x5830. It must fit before record_blocks reads the headers.
    uint64_t fixed = t + area + IMAGE_INI_AREA + IMAGE_BLOCK_HEADER;
    if (fixed > s) {
        BRN_MINOR("total image size is too large. (size=0x%llx)", (unsigned long long)fixed);
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    record_blocks(base, t, area, img);
    uint64_t total = fixed + img->crl_len;
    // The layout is judged by whether the CRL ends exactly at the end of the file: with fixed =
    // 0x5830 and a CRL length of 0x200, the file must have 0x5A30 bytes. A mismatch is final under
    // PSS; under PKCS the larger PSS area is tried.
    if (total != s) {
        if (sign_type == SIGN_TYPE_PSS) {
            BRN_MAJOR("cms[0x%x] or ini[0x%x] or crl[0x%x] size not valid.", img->cms_len, img->ini_len,
                      img->crl_len);
            return 6;
        }
        BRN_MINOR("total size[0x%llx] is not equal to data size[0x%x].", (unsigned long long)total, (unsigned)s);
        // Only the local sign type changes, not the caller's. The INI and CRL blocks now lie
        // 0x2000 bytes further on, so the bound is tested again before their headers are read.
        sign_type = SIGN_TYPE_PSS;
        area = IMAGE_CMS_AREA_PSS;
        fixed = t + area + IMAGE_INI_AREA + IMAGE_BLOCK_HEADER;
        if (fixed > s) {
            BRN_MINOR("total image size is too large. (size=0x%llx)", (unsigned long long)fixed);
            return (int32_t)CMSVLT_ERR_PARAM;
        }
        record_blocks(base, t, area, img);
        total = fixed + img->crl_len;
        BRN_MINOR("change sign type retry. after change. (sign_type=%u; cms_file_size=%x; total_size=%x)",
                  (unsigned)sign_type, area, (unsigned)total);
    }
    // Runs once the layout is settled, so the CMS length is held against the area actually chosen.
    // Empty blocks are refused too.
    if (img->cms_len < 1 || img->cms_len > area || img->ini_len < 1 || img->ini_len > IMAGE_INI_AREA ||
        img->crl_len < 1 || img->crl_len > IMAGE_CRL_MAX) {
        BRN_MAJOR("Size invalid. (cms_size=0x%x; ini_size=0x%x; crl_size=0x%x)", img->cms_len, img->ini_len,
                  img->crl_len);
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    // The CRL payload must end inside the file, also after the switch above.
    if (total > s) {
        BRN_MINOR("total image size is too large. (size=0x%llx)", (unsigned long long)total);
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    return 0;
}

// Load failures come back as CMSVLT_ERR_MALLOC whatever their cause; otherwise the result of
// parse_image_blocks is passed on. verify_tool_get_image_crl reads CMSVLT_ERR_PARAM as an image
// without a CRL.
int32_t parse_image_file(const char *path, crl_info *info, image_file_info *img)
{
    if (path == nullptr || info == nullptr || img == nullptr) {
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    int32_t ret = load_slot(path, FILE_TYPE_IMAGE, &info->image);
    if (ret != 0) {
        BRN_MAJOR("read crl file failed. (ret=%d)", ret);
        return (int32_t)CMSVLT_ERR_MALLOC;
    }
    ret = parse_image_blocks(info, img);
    if (ret != 0) {
        BRN_MINOR("Do not have crl file. (img_path=\"%s\")", path);
    }
    return ret;
}

// A wrong magic means there is no nvcnt record: the result is 1 and *nvcnt stays untouched.
int32_t check_nvcnt_record(const NvcntRecord *rec, uint32_t *nvcnt)
{
    if (rec == nullptr || nvcnt == nullptr) {
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    if (rec->magic != IMAGE_NVCNT_MAGIC) {
        BRN_MAJOR("image flag not valid, image nvcnt not exist. (flag=0x%x)", rec->magic);
        return 1;
    }
    *nvcnt = rec->nvcnt;
    return 0;
}

int32_t write_nvcnt_to_file(const char *out, uint32_t nvcnt)
{
    char text[64] = {0};
    // The longest text, for 4294967295, has 23 characters and fits easily. n leaves out the
    // terminator, so the file does too.
    int n = snprintf_s(text, sizeof(text), sizeof(text) - 1, "IMAGE_NVCNT=%u\n", nvcnt);
    if (n < 0) {
        BRN_MAJOR("snprintf_s faileded. (ret=%d)", n);
        return (int32_t)CMSVLT_ERR_FILE_READ;
    }
    return write_output_file(out, (const uint8_t *)text, (uint32_t)n);
}

// Reads just eight bytes at IMAGE_NVCNT_OFFSET instead of loading the image, so it also works on
// an image without CMS and CRL blocks.
int32_t get_image_nvcnt(const char *image, const char *out)
{
    FILE *fp = CmsvltFileOpen(image, "rb");
    if (fp == nullptr) {
        BRN_MAJOR("open crl file failed. (path=\"%s\")", image);
        return (int32_t)CMSVLT_ERR_FILE_OPEN;
    }
    int32_t ret = 0;
    int sret = fseek(fp, IMAGE_NVCNT_OFFSET, SEEK_SET);
    if (sret != 0) {
        BRN_MAJOR("fseek failed. (ret=%d)", sret);
        ret = (int32_t)CMSVLT_ERR_FILE_READ;
    } else {
        uint8_t raw[8];
        uint64_t got = CmsvltFileRead(raw, sizeof(raw), fp);
        if (got != sizeof(raw)) {
            BRN_MAJOR("CmsvltFileRead failed. (read_count=%u)", (unsigned)got);
            ret = (int32_t)CMSVLT_ERR_FILE_READ;
        } else {
            NvcntRecord rec = {le32(raw), le32(raw + 4)};
            uint32_t nvcnt = 0;
            ret = check_nvcnt_record(&rec, &nvcnt);
            if (ret == 0) {
                int32_t wret = write_nvcnt_to_file(out, nvcnt);
                if (wret != 0) {
                    BRN_MAJOR("write_nvcnt_to_file failed. (ret=%u)", (unsigned)wret);
                    ret = 2;
                }
            }
        }
    }
    (void)CmsvltFileClose(fp);
    return ret;
}

// ---- commands 0 and 4 -------------------------------------------------------

int32_t verify_tool_get_image_crl(char **argv, crl_info *info)
{
    if (info == nullptr) {
        BRN_MAJOR("crl info is null");
        return -1;
    }
    const char *image = argv[2];
    const char *out = argv[3];
    BRN_SUGGESTION("get image crl file. (image path=\"%s\"; crl_out_path=\"%s\")", image, out);
    image_file_info img;
    memset(&img, 0, sizeof(img));
    int32_t ret = parse_image_file(image, info, &img);
    // A missing CRL gets a MINOR line of its own, but the code is still returned unchanged. A 6
    // from parse_image_blocks passes through likewise and becomes the exit status.
    if (ret == (int32_t)CMSVLT_ERR_PARAM) {
        BRN_MINOR("parse image file, image file do not have crl file.");
    } else if (ret != 0) {
        BRN_MAJOR("parse image file failed. (ret=%d)", ret);
    } else {
        ret = write_output_file(out, img.crl_data, img.crl_len);
    }
    if (ret != 0) {
        BRN_MAJOR("get_image_crl_file failed. (ret=%d)", ret);
    }
    return ret;
}

int32_t verify_tool_get_img_nvcnt(char **argv, crl_info *info)
{
    if (info == nullptr) {
        BRN_MAJOR("crl info is null");
        return -1;
    }
    int32_t type = -1;
    bool numeric = parse_decimal(argv[2], &type);
    BRN_SUGGESTION("get image nvcnt. (image_type=%d; image_path=\"%s\"; out_nvcnt=\"%s\")", type, argv[3], argv[4]);
    if (!numeric || (type != 0 && type != 1)) {
        BRN_MAJOR("image type not support. (type=%d)", type);
        return 2;
    }
    int32_t ret = get_image_nvcnt(argv[3], argv[4]);
    // The detailed codes, such as 1 for a wrong magic, go only to the log; the command reports 2
    // for each of them.
    if (ret != 0) {
        BRN_MAJOR("get_image_nvcnt failed. (ret=%u)", (unsigned)ret);
        BRN_MAJOR("get_image_nvcnt failed. (ret=%d)", 2);
        return 2;
    }
    return 0;
}

// ---- commands 1 to 3 ---------------------------------------------------------

static uint32_t create_ctx(CmsvltVrfCtx **ctx)
{
    CmsvltVrfCtxParam param;
    memset(&param, 0, sizeof(param));
    param.size = CMSVLT_PARAM_SIZE;
    return CmsvltVerifyCreateCtx(ctx, &param);
}

// Sets up one context per CRL, both with the same root certificate, and decodes update_crl into b1
// and device_crl into b2. Whatever was created before an error stays in the output pointers for
// vnr_crl_compare to free.
static int32_t crl_pre_compare(crl_info *info, CmsvltVrfCtx **c1, CmsvltVrfCtx **c2, CmsvltCrlBundle **b1,
                               CmsvltCrlBundle **b2)
{
    uint32_t ret = create_ctx(c1);
    if (ret == CMSVLT_OK) {
        ret = create_ctx(c2);
    }
    if (ret != CMSVLT_OK) {
        BRN_MAJOR("CmsvltVerifyCreateCtx failed. (ret=%d)", (int)ret);
        return (int32_t)ret;
    }
    if (info->root_cert == nullptr || info->root_cert_len == 0) {
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    uint8_t *copy = nullptr;
    if (CmsvltMalloc((void **)&copy, info->root_cert_len) != CMSVLT_OK) {
        BRN_MAJOR("CmsvltMalloc failed. (ret=%d)", (int)CMSVLT_ERR_MALLOC);
        return (int32_t)CMSVLT_ERR_MALLOC;
    }
    if (memcpy_s(copy, info->root_cert_len, info->root_cert, info->root_cert_len) != EOK) {
        BRN_MAJOR("memcpy_s failed. (ret=%d)", -1);
        CmsvltFree(copy);
        return (int32_t)CMSVLT_ERR_COPY;
    }
    ret = CmsvltVerifyAddCert(*c1, copy, info->root_cert_len);
    if (ret == CMSVLT_OK) {
        ret = CmsvltVerifyAddCert(*c2, copy, info->root_cert_len);
    }
    CmsvltFree(copy);
    if (ret != CMSVLT_OK) {
        BRN_MAJOR("CmsvltVerifyAddCert failed. (ret=%d)", (int)ret);
        return (int32_t)ret;
    }
    // A CRL that does not decode is no error here. bundle_valid judges a bundle left null as
    // invalid, and the comparison then ends in outcome 3, 4 or 5.
    if (CmsvltDecodeCrl(*c1, info->update_crl.buf, (uint32_t)info->update_crl.size, b1) != CMSVLT_OK) {
        BRN_MINOR("Unable to update crl decode!");
    }
    if (CmsvltDecodeCrl(*c2, info->device_crl.buf, (uint32_t)info->device_crl.size, b2) != CMSVLT_OK) {
        BRN_MINOR("Unable to pub crl decode!");
    }
    return 0;
}

// A usable bundle compared with itself must give 0, so the comparison doubles as a validity check
// under ctx. r starts at 3 so that a result left unwritten does not pass as valid.
static bool bundle_valid(CmsvltVrfCtx *ctx, CmsvltCrlBundle *b)
{
    int32_t r = 3;
    return ctx != nullptr && b != nullptr && CmsvltCrlCompare(ctx, b, b, &r) == CMSVLT_OK && r == 0;
}

// b1 is the update CRL, b2 the device CRL. Outcome 4 means only b1 failed, 5 only b2, 3 both or a
// failed comparison; otherwise the library's result is passed on. The return value is 0 in each
// case, so the verdict lies solely in *outcome.
static int32_t crl_exec_compare(CmsvltVrfCtx *c1, CmsvltVrfCtx *c2, CmsvltCrlBundle *b1, CmsvltCrlBundle *b2,
                                int32_t *outcome)
{
    if (c1 == nullptr || c2 == nullptr || b1 == nullptr || b2 == nullptr) {
        BRN_MINOR("crl_exec_compare input parameter not valid !");
    }
    bool v1 = bundle_valid(c1, b1);
    bool v2 = bundle_valid(c2, b2);
    if (!v1) {
        if (v2) {
            BRN_MINOR("device crl is valid , update crl has destroyed!");
            *outcome = 4;
        } else {
            BRN_MAJOR("both crl error!");
            *outcome = 3;
        }
    } else if (!v2) {
        BRN_MINOR("device crl has destroyed, update crl is valid!");
        *outcome = 5;
    } else {
        int32_t r = 3;
        if (CmsvltCrlCompare(c1, b1, b2, &r) == CMSVLT_OK) {
            *outcome = r;
        } else {
            BRN_MAJOR("compare crl file fail!");
            *outcome = 3;
        }
    }
    return 0;
}

static int32_t vnr_crl_compare(crl_info *info, int32_t *outcome)
{
    CmsvltVrfCtx *c1 = nullptr;
    CmsvltVrfCtx *c2 = nullptr;
    CmsvltCrlBundle *b1 = nullptr;
    CmsvltCrlBundle *b2 = nullptr;
    int32_t ret = crl_pre_compare(info, &c1, &c2, &b1, &b2);
    if (ret != 0) {
        BRN_MAJOR("crl pre compare fail. (ret=0x%x)", (unsigned)ret);
    } else {
        ret = crl_exec_compare(c1, c2, b1, b2, outcome);
    }
    // Cleanup also runs after a failed setup, hence the null tests. Each bundle is freed with the
    // context that decoded it, so bundles go before contexts.
    if (b1 != nullptr) (void)CmsvltCrlFree(c1, b1);
    if (b2 != nullptr) (void)CmsvltCrlFree(c2, b2);
    if (c1 != nullptr) (void)CmsvltVrfCtxFree(c1);
    if (c2 != nullptr) (void)CmsvltVrfCtxFree(c2);
    return ret;
}

// path1 fills the update slot, path2 the device slot, and both are read afresh on each call. The
// return value is an outcome when the comparison ran and an error code otherwise. With the same
// path twice, a valid CRL gives 0 and an invalid one 3.
int32_t cmp_crl_files(const char *path1, const char *path2, crl_info *info)
{
    int32_t outcome = 3;
    int32_t ret = load_slot(path1, FILE_TYPE_CRL, &info->update_crl);
    if (ret == 0) {
        ret = load_slot(path2, FILE_TYPE_CRL, &info->device_crl);
    }
    if (ret != 0) {
        BRN_MAJOR("read crl file failed. (ret=%d)", ret);
    } else {
        ret = vnr_crl_compare(info, &outcome);
        if (ret != 0) {
            BRN_MINOR("Unable to vnr_crl_compare. (ret=%d)", ret);
        }
    }
    if (ret != 0) {
        BRN_MAJOR("compare crl file's timestamp fail.");
        return ret;
    }
    return outcome;
}

int32_t cmp_crl_with_retry(int32_t sign_type, const char *path1, const char *path2, crl_info *info)
{
    // A build without trust anchors refuses outright instead of judging.
    if (!root_cert_of(sign_type, info)) {
        return -1;
    }
    int32_t ret = cmp_crl_files(path1, path2, info);
    // With these outcomes at least one CRL proved valid under this certificate. Outcome 3 and
    // error codes end as 6 under PSS and lead to a second try under PKCS.
    if (ret == 0 || ret == 1 || ret == 2 || ret == 4 || ret == 5) {
        return ret;
    }
    if (sign_type == SIGN_TYPE_PSS) {
        BRN_MAJOR("cmp_crl_timestamp check failed, try change sign_type check again. (sign_type=%d)", sign_type);
        return 6;
    }
    BRN_MINOR("Unable to cmp_crl_validity check, try change sign_type check again. (sign_type=%d)", sign_type);
    // Replaces the certificate in info, which crl_pre_compare reads, so the second run judges both
    // files by the PSS root. Its result is returned as it is, without the mapping to 6.
    if (!root_cert_of(SIGN_TYPE_PSS, info)) {
        return -1;
    }
    return cmp_crl_files(path1, path2, info);
}

int32_t verify_tool_cmp_crl_timestamp(char **argv, crl_info *info)
{
    if (info == nullptr) {
        BRN_MAJOR("crl info is null");
        return -1;
    }
    int32_t sign_type = SIGN_TYPE_PSS;
    int32_t ret = get_psscfg(&sign_type);
    if (ret != 0) {
        BRN_MAJOR("Failed to invoke the get_psscfg. (ret=%d)", ret);
        return ret;
    }
    BRN_SUGGESTION("compare crl file's timestamp. (crl_path_1=\"%s\"; crl_path_2=\"%s\")", argv[2], argv[3]);
    int32_t r = cmp_crl_with_retry(sign_type, argv[2], argv[3], info);
    // Outcome 4 says the first CRL failed and the second passed. The first is then compared with
    // itself under the PSS certificate, as the two may belong to different hierarchies; a 0 there
    // changes the answer to 5.
    if (r == 4) {
        if (cmp_crl_with_retry(SIGN_TYPE_PSS, argv[2], argv[2], info) == 0) {
            BRN_MINOR("local crl and update crl are both valid!");
            return 5;
        }
        return 4;
    }
    return r;
}

int32_t verify_tool_check_crl_validity(char **argv, crl_info *info)
{
    if (info == nullptr) {
        BRN_MAJOR("crl info is null");
        return -1;
    }
    int32_t sign_type = SIGN_TYPE_PSS;
    int32_t ret = get_psscfg(&sign_type);
    if (ret != 0) {
        BRN_MAJOR("Failed to invoke the get_psscfg. (ret=%d)", ret);
        return ret;
    }
    BRN_SUGGESTION("check crl file's integrity. (crl_path=\"%s\")", argv[2]);
    // The same path twice turns the comparison into a validity check that gives 0 for a valid CRL.
    // An invalid one gives 6 when PSS is configured, or 3 when both tries under PKCS fail.
    return cmp_crl_with_retry(sign_type, argv[2], argv[2], info);
}

// Checks the detached signature in cms_data over the INI payload. The caller must set root_cert
// first, because parse_image_blocks does not fill it.
int32_t verify_image_cms(image_file_info *img)
{
    if (img == nullptr) {
        BRN_MAJOR("input file info is null.");
        return (int32_t)CMSVLT_ERR_PARAM;
    }
    CmsvltVrfCtx *ctx = nullptr;
    uint32_t ret = create_ctx(&ctx);
    if (ret != CMSVLT_OK) {
        BRN_MAJOR("create ctx failed. (ret=0x%x)", ret);
        return (int32_t)ret;
    }
    int32_t verdict = 0;
    // Certificate and CRL go in before the signature is opened, then the content, then the verdict
    // is asked for. A step runs only if the one before it returned CMSVLT_OK, so ret keeps the
    // first failure.
    if ((ret = CmsvltVerifyAddCert(ctx, img->root_cert, img->root_cert_len)) != CMSVLT_OK) {
        BRN_MAJOR("add cert failed. (ret=0x%x)", ret);
    } else if ((ret = CmsvltVerifyAddCrl(ctx, img->crl_data, img->crl_len)) != CMSVLT_OK) {
        BRN_MAJOR("add crl failed. (ret=0x%x)", ret);
    } else if ((ret = CmsvltVerifyDetachSignatureBegin(ctx, img->cms_data, img->cms_len)) != CMSVLT_OK) {
        BRN_MAJOR("verify failed. (ret=0x%x)", ret);
    } else if ((ret = CmsvltVerifyDetachSignatureUpdate(ctx, img->ini_data, img->ini_len)) != CMSVLT_OK) {
        BRN_MAJOR("cms update failed (ret=0x%x)", ret);
    } else if ((ret = CmsvltVerifyDetachSignatureFinal(ctx, &verdict)) != CMSVLT_OK || verdict != 1) {
        BRN_MAJOR("cms final failed (ret=0x%x; result=%d)", ret, verdict);
        // ret can still be CMSVLT_OK here when the verdict is not 1; without this line a rejected
        // signature would return success.
        ret = CMSVLT_ERR_SIG_INVALID;
    }
    (void)CmsvltVrfCtxFree(ctx);
    return (int32_t)ret;
}

// Expects the root certificate in info already. The caller's sign type decides only that
// certificate: parse_image_blocks reads pss.cfg itself and picks the block layout on its own.
int32_t verify_image_file(const char *image, const char *crl, crl_info *info)
{
    image_file_info img;
    memset(&img, 0, sizeof(img));
    int32_t ret = parse_image_file(image, info, &img);
    if (ret != 0) {
        BRN_MAJOR("parse_image_file failed. (ret=%d)", ret);
    } else if ((ret = load_slot(crl, FILE_TYPE_CRL, &info->update_crl)) != 0) {
        BRN_MAJOR("read crl file failed. (ret=%d)", ret);
    } else {
        // The CRL named on the command line replaces the one embedded in the image. Its bytes
        // belong to the update_crl slot, and its size fits 32 bits because CRL files are capped at
        // 2 MiB.
        img.crl_data = info->update_crl.buf;
        img.crl_len = (uint32_t)info->update_crl.size;
        img.root_cert = info->root_cert;
        img.root_cert_len = info->root_cert_len;
        ret = verify_image_cms(&img);
        if (ret != 0) {
            BRN_MAJOR("image cms data verify failed. (ret=%d)", ret);
        }
    }
    if (ret != 0) {
        BRN_MAJOR("verify image file fail.");
    }
    return ret;
}

int32_t verify_tool_verify_img_by_crl(char **argv, crl_info *info)
{
    if (info == nullptr) {
        BRN_MAJOR("crl info is null");
        return -1;
    }
    int32_t sign_type = SIGN_TYPE_PSS;
    int32_t ret = get_psscfg(&sign_type);
    if (ret != 0) {
        BRN_MAJOR("Failed to invoke the get_psscfg. (psscfg=%u)", (unsigned)ret);
        return -1;
    }
    // The CRL comes first here, whereas command 0 takes the image first.
    const char *crl = argv[2];
    const char *image = argv[3];
    BRN_SUGGESTION("verify image file with input crl file. (image_path=\"%s\"; crl path=\"%s\")", image, crl);
    if (!root_cert_of(sign_type, info)) {
        return -1;
    }
    ret = verify_image_file(image, crl, info);
    if (ret == 0) {
        return 0;
    }
    // Under PSS no other certificate is left to try, so a failure, an unreadable file included,
    // ends as 6. Under PKCS a second run follows with the PSS root, and its failure ends as -1,
    // which the process reports as 255.
    if (sign_type == SIGN_TYPE_PSS) {
        BRN_MAJOR("verify_image_file fail, ret=%d.", ret);
        return 6;
    }
    BRN_MINOR("Unable to verify_img_by_crl check, try change sign_type check again. (sign_type=%u)",
              (unsigned)sign_type);
    ret = root_cert_of(SIGN_TYPE_PSS, info) ? verify_image_file(image, crl, info) : -1;
    if (ret == 0) {
        return 0;
    }
    BRN_MAJOR("verify_image_file failed. (ret=%d)", ret);
    return -1;
}
