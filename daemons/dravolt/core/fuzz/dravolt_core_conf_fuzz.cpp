// libFuzzer target over the configuration reader: the input is the file;
// its first byte picks the section and key looked up, and the output
// capacity.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "proxy_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  static const char *const sections[] = {"S", "QUENMAR_LOG", "", "a b"};
  static const char *const keys[] = {"k", "MaxLogSize", "MaxLogFileNum", "RunLogPath"};
  uint8_t pick = data[0];
  FILE *fp = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "r");
  if (fp == nullptr) return 0;
  char out[300];
  uint32_t cap = 1 + (pick >> 4) * 19;
  const char *section = sections[pick & 3], *key = keys[(pick >> 2) & 3];
  uint32_t r = ConfigGetString(section, key, fp, out, cap);
  if (r == CONF_OK && strlen(out) >= cap) __builtin_trap();
  uint32_t v = 0;
  (void)ConfigGetInteger(section, key, fp, &v);
  (void)ConfGetLogSizeInfo(fp, section, key);
  (void)ConfGetLogNumInfo(fp, section, key);
  (void)GetLogPathFromConfFile(fp, section, key, out, sizeof(out));
  fclose(fp);
  char text[32];
  size_t n = size - 1 < sizeof(text) - 1 ? size - 1 : sizeof(text) - 1;
  memcpy(text, data + 1, n);
  text[n] = '\0';
  (void)CheckAvailableIpAddr(text);
  (void)CheckCfsAvailableIpAddr(text);
  return 0;
}
