// YAML node reader. The document is loaded with libyaml and kept as a flat
// table of nodes indexed as libyaml numbers them, so aliases share nodes
// and nothing is ever expanded or walked recursively.
#include "goldrin/kvs_yaml.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <yaml.h>

namespace Felkirn {

struct YamlNode {
    enum Kind { None, Scalar, Map, Seq } kind = None;
    std::string scalar;
    std::vector<std::pair<std::string, int>> map;
    std::vector<int> seq;
};

struct YamlTree {
    std::vector<YamlNode> nodes;
    int root = -1;
};

namespace {

bool Load(yaml_parser_t *parser, YamlTree &tree)
{
    yaml_document_t doc;
    if (!yaml_parser_load(parser, &doc)) {
        return false;
    }
    yaml_node_t *root = yaml_document_get_root_node(&doc);
    if (root == nullptr) {
        yaml_document_delete(&doc);
        return false;  // empty stream
    }
    size_t count = static_cast<size_t>(doc.nodes.top - doc.nodes.start);
    tree.nodes.assign(count, YamlNode());
    for (size_t i = 0; i < count; ++i) {
        const yaml_node_t &n = doc.nodes.start[i];
        YamlNode &out = tree.nodes[i];
        switch (n.type) {
        case YAML_SCALAR_NODE:
            out.kind = YamlNode::Scalar;
            out.scalar.assign(reinterpret_cast<const char *>(n.data.scalar.value), n.data.scalar.length);
            break;
        case YAML_MAPPING_NODE:
            out.kind = YamlNode::Map;
            for (yaml_node_pair_t *p = n.data.mapping.pairs.start; p < n.data.mapping.pairs.top; ++p) {
                yaml_node_t *k = yaml_document_get_node(&doc, p->key);
                if (k == nullptr || k->type != YAML_SCALAR_NODE) {
                    continue;  // only scalar keys can be looked up
                }
                out.map.emplace_back(std::string(reinterpret_cast<const char *>(k->data.scalar.value),
                                                 k->data.scalar.length),
                                     p->value - 1);
            }
            break;
        case YAML_SEQUENCE_NODE:
            out.kind = YamlNode::Seq;
            for (yaml_node_item_t *it = n.data.sequence.items.start; it < n.data.sequence.items.top; ++it) {
                out.seq.push_back(*it - 1);
            }
            break;
        default:
            break;
        }
    }
    tree.root = static_cast<int>(root - doc.nodes.start);
    yaml_document_delete(&doc);
    return true;
}

// Walks the event stream once, without building anything, and refuses a
// document nested deeper than the limit as soon as it gets there: the
// loader's cost grows with the square of the depth, the walk only with the
// size of the text it reads.
bool CheckDepth(const std::string &text, std::string &error)
{
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        error = "cannot initialise the YAML parser";
        return false;
    }
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    int depth = 0;
    bool ok = true;
    for (bool done = false; !done;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            // The loader reports the syntax error itself.
            break;
        }
        switch (event.type) {
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
            if (++depth > KvsTypeYaml::kMaxYamlDepth) {
                error = "nesting deeper than " + std::to_string(KvsTypeYaml::kMaxYamlDepth) + " levels";
                ok = false;
                done = true;
            }
            break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            --depth;
            break;
        case YAML_DOCUMENT_END_EVENT:
        case YAML_STREAM_END_EVENT:
            // Only the first document is loaded.
            done = true;
            break;
        default:
            break;
        }
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return ok;
}

} // namespace

KvsTypeYaml::KvsTypeYaml() = default;
KvsTypeYaml::~KvsTypeYaml() = default;
KvsTypeYaml::KvsTypeYaml(const KvsTypeYaml &) = default;
KvsTypeYaml &KvsTypeYaml::operator=(const KvsTypeYaml &) = default;

bool KvsTypeYaml::InitYamlNode(const std::string &path)
{
    tree_.reset();
    node_ = -1;
    key_.clear();
    error_.clear();
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        error_ = "cannot open " + path + ", errno=" + std::to_string(errno);
        return false;
    }
    // Read whole, one byte past the limit to tell a file that is too large.
    std::string text;
    char buf[65536];
    size_t n;
    while (text.size() <= kMaxYamlBytes && (n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        error_ = "cannot read " + path;
        return false;
    }
    return InitYamlText(text);
}

bool KvsTypeYaml::InitYamlText(const std::string &text)
{
    tree_.reset();
    node_ = -1;
    key_.clear();
    error_.clear();
    if (text.size() > kMaxYamlBytes) {
        error_ = "larger than " + std::to_string(kMaxYamlBytes) + " bytes";
        return false;
    }
    if (!CheckDepth(text, error_)) {
        return false;
    }
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        error_ = "cannot initialise the YAML parser";
        return false;
    }
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    auto tree = std::make_shared<YamlTree>();
    bool ok = Load(&parser, *tree);
    if (!ok) {
        error_ = parser.problem != nullptr ? std::string("not YAML: ") + parser.problem : "no document";
    }
    yaml_parser_delete(&parser);
    if (!ok) {
        return false;
    }
    tree_ = tree;
    node_ = tree->root;
    return true;
}

bool KvsTypeYaml::IsValid() const { return tree_ != nullptr && node_ >= 0 && node_ < static_cast<int>(tree_->nodes.size()); }

bool KvsTypeYaml::IsScalar() const { return IsValid() && tree_->nodes[node_].kind == YamlNode::Scalar; }
bool KvsTypeYaml::IsMap() const { return IsValid() && tree_->nodes[node_].kind == YamlNode::Map; }
bool KvsTypeYaml::IsSequence() const { return IsValid() && tree_->nodes[node_].kind == YamlNode::Seq; }

bool KvsTypeYaml::GetSubKvs(const std::string &key, KvsTypeYaml &child) const
{
    if (!IsMap()) {
        return false;
    }
    for (const auto &[k, v] : tree_->nodes[node_].map) {
        if (k == key) {
            KvsTypeYaml c;
            c.tree_ = tree_;
            c.node_ = v;
            child = c;
            return true;
        }
    }
    return false;
}

std::vector<std::string> KvsTypeYaml::GetKeys() const
{
    std::vector<std::string> keys;
    if (IsMap()) {
        for (const auto &kv : tree_->nodes[node_].map) {
            keys.push_back(kv.first);
        }
    }
    return keys;
}

std::string KvsTypeYaml::GetString() const { return IsScalar() ? tree_->nodes[node_].scalar : std::string(); }

bool KvsTypeYaml::GetBool() const
{
    static const char *const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    std::string s = GetString();
    for (const char *t : kTrue) {
        if (s == t) {
            return true;
        }
    }
    return false;
}

uint64_t KvsTypeYaml::GetUint64() const
{
    std::string s = GetString();
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') {
        return 0;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return 0;
    }
    return static_cast<uint64_t>(v);
}

bool KvsTypeYaml::GetArray(std::vector<KvsTypeYaml> &elements) const
{
    if (!IsSequence()) {
        return false;
    }
    elements.clear();
    for (int idx : tree_->nodes[node_].seq) {
        KvsTypeYaml e;
        e.tree_ = tree_;
        e.node_ = idx;
        const YamlNode &n = tree_->nodes[idx];
        if (n.kind == YamlNode::Map && n.map.size() == 1) {
            e.key_ = n.map[0].first;
            e.node_ = n.map[0].second;
        }
        elements.push_back(e);
    }
    return true;
}

std::string KvsTypeYaml::GetKey() const { return key_; }

bool KvsTypeYaml::GetSequence(std::vector<KvsTypeYaml> &elements) const
{
    if (!IsSequence()) {
        return false;
    }
    elements.clear();
    for (int idx : tree_->nodes[node_].seq) {
        KvsTypeYaml e;
        e.tree_ = tree_;
        e.node_ = idx;
        elements.push_back(e);
    }
    return true;
}

std::vector<std::string> KvsTypeYaml::GetSequenceString() const
{
    std::vector<std::string> out;
    if (IsSequence()) {
        for (int idx : tree_->nodes[node_].seq) {
            if (tree_->nodes[idx].kind == YamlNode::Scalar) {
                out.push_back(tree_->nodes[idx].scalar);
            }
        }
    }
    return out;
}

} // namespace Felkirn
