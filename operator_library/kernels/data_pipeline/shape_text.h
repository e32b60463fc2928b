/*
 * The shape text a data source attaches to an element: an opening bracket,
 * the dimension sizes in decimal separated by commas, a closing bracket.
 */
#ifndef DATA_PIPELINE_SHAPE_TEXT_H
#define DATA_PIPELINE_SHAPE_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

namespace aicpu {

// Reads the dimension sizes of text into dims. An empty text reads as "[]".
// The first and the last character are dropped; runs of commas separate
// pieces without empty ones between them; each piece is a base-10 integer
// (blanks around it allowed), kept truncated to 32 bits. False, with dims
// left empty, for a text of one character or a piece that is no integer of
// 64 bits.
bool ParseShapeText(const std::string &text, std::vector<int64_t> &dims);

} // namespace aicpu

#endif
