/*
 * Levenshtein edit distance of two sequences: the least number of
 * single-element insertions, deletions and substitutions (each of cost 1)
 * that turn one into the other. One instance per element type; the
 * equality predicate decides element equality (IEEE equality for floating
 * types, so a NaN equals nothing; half values are widened first).
 */
#ifndef SEQUENCE_LOSS_LEVENSHTEIN_H
#define SEQUENCE_LOSS_LEVENSHTEIN_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

namespace aicpu {

// Element equality of the distance: exact for integers, IEEE for floats,
// widened to float for half values.
template <typename T>
struct LevenshteinEqual {
    bool operator()(const T &a, const T &b) const
    {
        if constexpr (std::is_same_v<T, Eigen::half>) {
            return static_cast<float>(a) == static_cast<float>(b);
        } else {
            return a == b;
        }
    }
};

template <typename T, typename Cmp>
int64_t LevenshteinDistance(const std::vector<T> &s, const std::vector<T> &t, const Cmp &cmp)
{
    if (s.size() < t.size()) {
        return LevenshteinDistance(t, s, cmp);
    }
    const size_t outer = s.size();
    const size_t inner = t.size();
    if (inner == 0) {
        return static_cast<int64_t>(outer);
    }
    if (outer == inner) {
        bool same;
        if constexpr (std::is_integral_v<T>) {
            same = std::memcmp(s.data(), t.data(), outer * sizeof(T)) == 0;
        } else {
            same = std::equal(s.begin(), s.end(), t.begin(), cmp);
        }
        if (same) {
            return 0;
        }
    }
    // Cells are 64-bit and so are the candidate costs: sequences of 2^31
    // elements or more do not wrap.
    std::vector<int64_t> row(inner);
    for (size_t j = 0; j < inner; ++j) {
        row[j] = static_cast<int64_t>(j) + 1;
    }
    for (size_t i = 0; i < outer; ++i) {
        int64_t diag = static_cast<int64_t>(i);
        int64_t left = static_cast<int64_t>(i) + 1;
        for (size_t j = 0; j < inner; ++j) {
            const int64_t substitution = diag + (cmp(s[i], t[j]) ? 0 : 1);
            const int64_t deletion = row[j] + 1;
            const int64_t insertion = left + 1;
            const int64_t value = std::min(std::min(substitution, deletion), insertion);
            diag = row[j];
            row[j] = value;
            left = value;
        }
    }
    return row[inner - 1];
}

template <typename T>
int64_t LevenshteinDistance(const std::vector<T> &s, const std::vector<T> &t)
{
    return LevenshteinDistance(s, t, LevenshteinEqual<T>());
}

} // namespace aicpu

#endif // SEQUENCE_LOSS_LEVENSHTEIN_H
