#pragma once
#include <linux/types.h>

int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
// Parses an unsigned number at the start of cp (base 0: 0x hexadecimal, a
// leading 0 octal, else decimal); *endp, when given, points after it.
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
int kstrtol(const char *s, unsigned int base, long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtos16(const char *s, unsigned int base, s16 *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);
int kstrtos8(const char *s, unsigned int base, s8 *res);
int kstrtobool(const char *s, bool *res);
static inline int kstrtou64(const char *s, unsigned int base, u64 *res) { return kstrtoull(s, base, (unsigned long long *)res); }
static inline int kstrtos64(const char *s, unsigned int base, s64 *res) { return kstrtoll(s, base, (long long *)res); }
static inline int kstrtou32(const char *s, unsigned int base, u32 *res) { return kstrtouint(s, base, res); }
static inline int kstrtos32(const char *s, unsigned int base, s32 *res) { return kstrtoint(s, base, res); }
