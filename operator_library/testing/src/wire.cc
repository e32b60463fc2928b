/*
 * Builds protobuf messages byte by byte, without generated classes, so a test controls exactly
 * which fields are present. Wire appends keyed fields in call order; ShapeWire and TensorWire nest
 * such messages. NodeDefWire instead collects its parts and joins them in str().
 */
#include "tolvane_testing/wire.h"

#include <cstring>

namespace tolvane_testing {

std::string Wire::EncodeVarint(uint64_t value)
{
    std::string out;
    // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 gives
    // 0xAC 0x02. Zero skips the loop and still gives one byte.
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

Wire &Wire::Varint(uint32_t field, uint64_t value)
{
    // A key is the field number shifted left by three, with the wire type in the low bits. Type 0
    // is a varint, so field 1 has the key 0x08.
    bytes_ += EncodeVarint(static_cast<uint64_t>(field) << 3);
    bytes_ += EncodeVarint(value);
    return *this;
}

Wire &Wire::Fixed32(uint32_t field, uint32_t value)
{
    bytes_ += EncodeVarint((static_cast<uint64_t>(field) << 3) | 5);
    char b[4];
    std::memcpy(b, &value, 4);
    bytes_.append(b, 4);
    return *this;
}

Wire &Wire::Bytes(uint32_t field, const std::string &bytes)
{
    bytes_ += EncodeVarint((static_cast<uint64_t>(field) << 3) | 2);
    bytes_ += EncodeVarint(bytes.size());
    bytes_ += bytes;
    return *this;
}

Wire &Wire::Raw(const std::string &bytes)
{
    bytes_ += bytes;
    return *this;
}

Wire ShapeWire(const std::vector<int64_t> &dims)
{
    Wire shape;
    for (int64_t d : dims) {
        Wire dim;
        // Zero is left out, as proto3 does with default values. The empty dimension is still added
        // below, so the rank stays right.
        if (d != 0) {
            dim.Varint(1, static_cast<uint64_t>(d));
        }
        shape.Message(2, dim);
    }
    return shape;
}

Wire TensorWire(int32_t type, const std::vector<int64_t> &dims, const std::string &name)
{
    Wire t;
    t.Message(1, ShapeWire(dims));
    if (type != 0) {
        // Widening through int64_t keeps the sign: -1 becomes a ten-byte varint, which is how
        // protobuf writes a negative int32.
        t.Varint(2, static_cast<uint64_t>(static_cast<int64_t>(type)));
    }
    if (!name.empty()) {
        t.Bytes(4, name);
    }
    return t;
}

NodeDefWire &NodeDefWire::Op(const std::string &op)
{
    op_ = op;
    return *this;
}

NodeDefWire &NodeDefWire::Input(int32_t type, const std::vector<int64_t> &dims)
{
    inputs_.push_back(TensorWire(type, dims));
    return *this;
}

NodeDefWire &NodeDefWire::Output(int32_t type, const std::vector<int64_t> &dims)
{
    outputs_.push_back(TensorWire(type, dims));
    return *this;
}

NodeDefWire &NodeDefWire::Attr(const std::string &name, const Wire &value)
{
    // Name in field 1 and value in field 2 is the layout of a protobuf map entry. Using a name
    // twice adds two entries.
    Wire entry;
    entry.Bytes(1, name).Message(2, value);
    attrs_.push_back(entry);
    return *this;
}

NodeDefWire &NodeDefWire::AttrInt(const std::string &name, int64_t value)
{
    return Attr(name, Wire().Varint(3, static_cast<uint64_t>(value)));
}

NodeDefWire &NodeDefWire::AttrBool(const std::string &name, bool value)
{
    return Attr(name, Wire().Varint(5, value ? 1 : 0));
}

NodeDefWire &NodeDefWire::AttrFloat(const std::string &name, float value)
{
    uint32_t bits;
    // The bits are copied, not converted: 1.0f becomes 0x3F800000.
    std::memcpy(&bits, &value, sizeof(bits));
    return Attr(name, Wire().Fixed32(4, bits));
}

NodeDefWire &NodeDefWire::AttrString(const std::string &name, const std::string &value)
{
    return Attr(name, Wire().Bytes(2, value));
}

NodeDefWire &NodeDefWire::AttrListInt(const std::string &name, const std::vector<int64_t> &values)
{
    // Packed form joins the varints without keys, so {1, 300} becomes 01 AC 02. An empty list
    // still writes the field, with length zero.
    std::string packed;
    for (int64_t v : values) {
        packed += Wire::EncodeVarint(static_cast<uint64_t>(v));
    }
    Wire array;
    array.Bytes(3, packed);
    return Attr(name, Wire().Message(1, array));
}

std::string NodeDefWire::str() const
{
    // Fields are written in ascending number whatever the order of the calls; entries of one kind
    // keep theirs. The stored parts are not changed, so str() can be called again.
    Wire node;
    if (!op_.empty()) {
        node.Bytes(2, op_);
    }
    for (const Wire &a : attrs_) {
        node.Message(3, a);
    }
    for (const Wire &t : inputs_) {
        node.Message(4, t);
    }
    for (const Wire &t : outputs_) {
        node.Message(5, t);
    }
    return node.str();
}

} // namespace tolvane_testing
