/*
 * The element a data source hands to DataEnqueue. The sources are built
 * against this layout (libstdc++'s strings and shared pointers), so its
 * offsets are fixed and checked here.
 */
#ifndef DATA_PIPELINE_TDT_DATA_ELEM_H
#define DATA_PIPELINE_TDT_DATA_ELEM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace DastrelPreprocess {

// Kinds of element (dataType_).
constexpr int32_t kTdtImageLabel = 0;
constexpr int32_t kTdtTfRecord = 1;
constexpr int32_t kTdtDataLabel = 2;
constexpr int32_t kTdtEndOfSequence = 3;
constexpr int32_t kTdtTensor = 4;

struct TdtDataElem {
    uint64_t index_ = 0;  // sequence number from 1; 0 is invalid
    uint64_t label_ = 0;
    int32_t dataType_ = 0;
    uint64_t length_ = 0;  // bytes of data at dataPtr_
    std::shared_ptr<uint8_t> dataPtr_;
    std::string tensorShape_;  // "[d0,d1,...]"
    std::string reservedText_;  // carried unchanged
    uint32_t reserved0_ = 0;    // carried unchanged
    uint32_t reserved1_ = 0;    // carried unchanged
};

#if defined(__GLIBCXX__) && defined(__LP64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(TdtDataElem, index_) == 0, "index_ at 0");
static_assert(offsetof(TdtDataElem, label_) == 8, "label_ at 8");
static_assert(offsetof(TdtDataElem, dataType_) == 16, "dataType_ at 16");
static_assert(offsetof(TdtDataElem, length_) == 24, "length_ at 24");
static_assert(offsetof(TdtDataElem, dataPtr_) == 32, "dataPtr_ at 32");
static_assert(offsetof(TdtDataElem, tensorShape_) == 48, "tensorShape_ at 48");
static_assert(offsetof(TdtDataElem, reservedText_) == 80, "carried text at 80");
static_assert(offsetof(TdtDataElem, reserved0_) == 112, "first carried u32 at 112");
static_assert(offsetof(TdtDataElem, reserved1_) == 116, "second carried u32 at 116");
static_assert(sizeof(TdtDataElem) == 120, "an element is 120 bytes");
#pragma GCC diagnostic pop
#endif

} // namespace DastrelPreprocess

#endif
