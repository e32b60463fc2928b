/*
 * A small protobuf wire-format writer, independent of the generated classes,
 * for tests that must build node descriptions without linking the schema
 * (a process that loads libtolvane.so must not register the schema twice).
 */
#ifndef TOLVANE_TESTING_WIRE_H
#define TOLVANE_TESTING_WIRE_H

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane_testing {

class Wire {
public:
    Wire &Varint(uint32_t field, uint64_t value);
    Wire &Fixed32(uint32_t field, uint32_t value);
    Wire &Bytes(uint32_t field, const std::string &bytes);
    Wire &Message(uint32_t field, const Wire &message) { return Bytes(field, message.str()); }
    Wire &Raw(const std::string &bytes);
    const std::string &str() const { return bytes_; }

    static std::string EncodeVarint(uint64_t value);

private:
    std::string bytes_;
};

// aicpuops.TensorShape and aicpuops.Tensor.
Wire ShapeWire(const std::vector<int64_t> &dims);
Wire TensorWire(int32_t type, const std::vector<int64_t> &dims, const std::string &name = "");

// aicpuops.NodeDef, built field by field.
class NodeDefWire {
public:
    NodeDefWire &Op(const std::string &op);
    NodeDefWire &Input(int32_t type, const std::vector<int64_t> &dims);
    NodeDefWire &Output(int32_t type, const std::vector<int64_t> &dims);
    NodeDefWire &AttrInt(const std::string &name, int64_t value);
    NodeDefWire &AttrBool(const std::string &name, bool value);
    NodeDefWire &AttrFloat(const std::string &name, float value);
    NodeDefWire &AttrString(const std::string &name, const std::string &value);
    NodeDefWire &AttrListInt(const std::string &name, const std::vector<int64_t> &values);
    std::string str() const;

private:
    NodeDefWire &Attr(const std::string &name, const Wire &value);
    std::string op_;
    std::vector<Wire> attrs_;
    std::vector<Wire> inputs_;
    std::vector<Wire> outputs_;
};

} // namespace tolvane_testing

#endif // TOLVANE_TESTING_WIRE_H
