// A read-only YAML node: a file loaded whole, then walked by key. Nodes
// share the loaded tree; copies are cheap.
#ifndef GOLDRIN_KVS_YAML_H
#define GOLDRIN_KVS_YAML_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Felkirn {

struct YamlTree;

class KvsTypeYaml {
public:
    KvsTypeYaml();
    ~KvsTypeYaml();
    KvsTypeYaml(const KvsTypeYaml &);
    KvsTypeYaml &operator=(const KvsTypeYaml &);

    // Loads a YAML file (its first document); false when it cannot be read
    // or parsed, the node then stays empty. Files larger than kMaxYamlBytes
    // and nodes nested deeper than kMaxYamlDepth are refused unread.
    bool InitYamlNode(const std::string &path);
    // Loads YAML text (for callers that already hold it), with the same limits.
    bool InitYamlText(const std::string &text);
    // Why the last load failed ("" after a success).
    const std::string &LastError() const { return error_; }

    static constexpr size_t kMaxYamlBytes = 1024 * 1024;
    static constexpr int kMaxYamlDepth = 64;
    // The child under `key` of a mapping node; false when there is none.
    bool GetSubKvs(const std::string &key, KvsTypeYaml &child) const;
    // Scalar values. GetBool is true only for true/True/TRUE/yes/Yes/YES/
    // on/On/ON; anything else (also a mapping or a sequence) is false.
    bool GetBool() const;
    std::string GetString() const;
    // Decimal (or 0x hexadecimal) unsigned scalar; 0 when it is not one.
    uint64_t GetUint64() const;
    // Elements of a sequence node; false when the node is not a sequence.
    // An element that is a mapping of one key is keyed: GetKey gives that
    // key and lookups go to its value.
    bool GetArray(std::vector<KvsTypeYaml> &elements) const;
    std::string GetKey() const;
    // Elements of a sequence node as they stand, none of them keyed.
    bool GetSequence(std::vector<KvsTypeYaml> &elements) const;
    // The scalar elements of a sequence node, in order; others are skipped.
    std::vector<std::string> GetSequenceString() const;
    // Keys of a mapping node, in file order.
    std::vector<std::string> GetKeys() const;
    bool IsScalar() const;
    bool IsMap() const;
    bool IsSequence() const;
    bool IsValid() const;

private:
    std::shared_ptr<YamlTree> tree_;
    int node_ = -1;       // index into the tree
    std::string key_;     // key of a keyed sequence element
    std::string error_;
};

} // namespace Felkirn

#endif
