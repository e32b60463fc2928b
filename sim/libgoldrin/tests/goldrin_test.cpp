// YAML nodes, manifests and the dependency graph.
#include "goldrin/kvs_yaml.h"
#include "goldrin/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

using namespace Felkirn;

std::string TempFile(const std::string &content)
{
    char tmpl[] = "/tmp/goldrin_test_XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    std::ofstream(tmpl) << content;
    return tmpl;
}

TEST(KvsYaml, ScalarsAndLookups)
{
    KvsTypeYaml root;
    ASSERT_TRUE(root.InitYamlText("a: 1\nb: {c: yes, d: 'txt'}\nseq: [x, {y: 1}, z]\nneg: -3\nhex: 0x20\n"));
    KvsTypeYaml b, c, d, none;
    ASSERT_TRUE(root.GetSubKvs("b", b));
    ASSERT_TRUE(b.GetSubKvs("c", c));
    EXPECT_TRUE(c.GetBool());
    ASSERT_TRUE(b.GetSubKvs("d", d));
    EXPECT_EQ(d.GetString(), "txt");
    EXPECT_FALSE(d.GetBool());
    EXPECT_FALSE(root.GetSubKvs("missing", none));
    EXPECT_FALSE(c.GetSubKvs("c", none));  // a scalar has no keys
    struct U {
        const char *key;
        uint64_t v;
    } us[] = {{"a", 1}, {"neg", 0}, {"hex", 32}};
    for (auto &u : us) {
        KvsTypeYaml n;
        ASSERT_TRUE(root.GetSubKvs(u.key, n));
        EXPECT_EQ(n.GetUint64(), u.v) << u.key;
    }
    KvsTypeYaml seq;
    ASSERT_TRUE(root.GetSubKvs("seq", seq));
    EXPECT_EQ(seq.GetSequenceString(), (std::vector<std::string>{"x", "z"}));
    std::vector<KvsTypeYaml> el;
    ASSERT_TRUE(seq.GetArray(el));
    ASSERT_EQ(el.size(), 3u);
    EXPECT_EQ(el[1].GetKey(), "y");
    EXPECT_EQ(el[1].GetString(), "1");
    EXPECT_FALSE(b.GetArray(el));
}

TEST(KvsYaml, BoolTable)
{
    for (const char *t : {"true", "True", "TRUE", "yes", "on", "ON"}) {
        KvsTypeYaml n;
        ASSERT_TRUE(n.InitYamlText(t));
        EXPECT_TRUE(n.GetBool()) << t;
    }
    for (const char *f : {"false", "1", "0", "tru", "''", "[true]"}) {
        KvsTypeYaml n;
        ASSERT_TRUE(n.InitYamlText(f));
        EXPECT_FALSE(n.GetBool()) << f;
    }
}

TEST(KvsYaml, BadInputAndAliases)
{
    KvsTypeYaml n;
    EXPECT_FALSE(n.InitYamlNode("/nonexistent/file.yaml"));
    EXPECT_FALSE(n.InitYamlText("a: [unclosed"));
    EXPECT_FALSE(n.InitYamlText(""));
    EXPECT_FALSE(n.IsValid());
    // Aliases share the anchored node; nothing is expanded.
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
        laughs += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) {
            laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
        }
        laughs += "]\n";
    }
    ASSERT_TRUE(n.InitYamlText(laughs));
    KvsTypeYaml j;
    ASSERT_TRUE(n.GetSubKvs("j", j));
    std::vector<KvsTypeYaml> el;
    ASSERT_TRUE(j.GetSequence(el));
    EXPECT_EQ(el.size(), 10u);
}

// Nesting and size limits: refused before the loader runs, with the reason.
TEST(KvsYaml, LimitsOfDepthAndSize)
{
    auto nested = [](int depth, const std::string &open, const std::string &close, const std::string &leaf) {
        std::string t;
        for (int i = 0; i < depth; ++i) {
            t += open;
        }
        t += leaf;
        for (int i = 0; i < depth; ++i) {
            t += close;
        }
        return t;
    };
    struct Case {
        const char *name;
        std::string text;
        bool ok;
        const char *error;
    } cases[] = {
        {"64 sequences", nested(64, "[", "]", "x"), true, ""},
        {"65 sequences", nested(65, "[", "]", "x"), false, "nesting deeper than 64 levels"},
        {"65 mappings", nested(65, "{a: ", "}", "x"), false, "nesting deeper than 64 levels"},
        {"200000 open brackets", std::string(200000, '['), false, "nesting deeper than 64 levels"},
        {"deep in a later document only", "a: 1\n---\n" + nested(100, "[", "]", "x"), true, ""},
        {"exactly 1 MiB", "a: " + std::string(KvsTypeYaml::kMaxYamlBytes - 4, 'x') + "\n", true, ""},
        {"one byte more", "a: " + std::string(KvsTypeYaml::kMaxYamlBytes - 3, 'x') + "\n", false,
         "larger than 1048576 bytes"},
        {"syntax error", "a: [unclosed", false, "not YAML: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KvsTypeYaml text;
        EXPECT_EQ(text.InitYamlText(c.text), c.ok);
        EXPECT_NE(text.LastError().find(c.error), std::string::npos) << text.LastError();
        // The same from a file.
        std::string path = TempFile(c.text);
        KvsTypeYaml file;
        EXPECT_EQ(file.InitYamlNode(path), c.ok);
        EXPECT_NE(file.LastError().find(c.error), std::string::npos) << file.LastError();
        unlink(path.c_str());
    }
    // The manifest parser names the reason.
    std::string path = TempFile(std::string(2 << 20, '#'));
    ParseAndDepend parser;
    std::vector<ApplicationManifest> list;
    EXPECT_NE(parser.ParseYaml(0, path, list, {}), 0);
    EXPECT_NE(parser.LastError().find("larger than 1048576 bytes"), std::string::npos) << parser.LastError();
    unlink(path.c_str());
}

TEST(Manifest, FieldsAndErrors)
{
    std::string path = TempFile(R"(applications:
  - name: base1
    bin_path: /usr/bin/b1
    arguments: [-a, -b]
    envs: {K: V}
    uid: 10
    gid: 20
    core_affinity: [1, 2]
    is_reporting: true
    restart: on-failure
    depends: [base2, outside]
    sharepool_groups:
      - {group: G1, permission: rw}
      - {group: G2}
    cgroup_path: {freezer: F1}
    set_rt_prio: "5"
    set_rt_type: SCHED_RR
    startup_priority: 3
    vfid_pattern: "{{[0-9]*}}"
    dynamic_para: true
  - name: base2
  - name: gated
    match: {board: x}
  - name: bad
    uid: -1
  - name: never
)");
    ParseAndDepend p;
    std::vector<ApplicationManifest> list;
    EXPECT_EQ(p.ParseYaml(0, path, list, {{"board", "y"}}), 2);
    EXPECT_NE(p.LastError().find("uid"), std::string::npos);
    ASSERT_EQ(list.size(), 2u);  // gated is left out, bad stops the reading
    const ApplicationManifest &m = list[0];
    EXPECT_EQ(m.GetAppName(), "base1");
    EXPECT_EQ(m.GetBinPath(), "/usr/bin/b1");
    EXPECT_EQ(m.GetArguments(), (std::vector<std::string>{"-a", "-b"}));
    EXPECT_EQ(m.GetEnvArgv().at("K"), "V");
    EXPECT_EQ(m.GetUid(), 10u);
    EXPECT_EQ(m.GetGid(), 20u);
    EXPECT_EQ(m.GetCoreAffinity(), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(m.GetIsReporting());
    EXPECT_EQ(m.GetRestart(), "on-failure");
    EXPECT_EQ(m.GetDependList(), (std::set<std::string>{"base2", "outside"}));
    ASSERT_EQ(m.GetSharepoolGroups().size(), 2u);
    EXPECT_EQ(m.GetSharepoolGroups()[0].permission, "rw");
    EXPECT_EQ(m.GetSharepoolGroups()[1].permission, "");
    EXPECT_EQ(m.GetCGroupPath().at("freezer"), "F1");
    EXPECT_EQ(m.GetSetRtPrio(), "5");
    EXPECT_EQ(m.GetStartupPriority(), 3);
    EXPECT_EQ(list[1].GetStartupPriority(), -1);
    EXPECT_EQ(list[1].GetTermTimeOut(), 3000u);
    EXPECT_TRUE(m.GetIsDynamicPara());

    list.clear();
    EXPECT_EQ(p.ParseYaml(0, "/nonexistent.yaml", list, {}), 1);
    std::string top = TempFile("- name: one\n- name: two\n");
    EXPECT_EQ(p.ParseYaml(0, top, list, {}), 0);
    EXPECT_EQ(list.size(), 2u);
    unlink(path.c_str());
    unlink(top.c_str());
}

TEST(Manifest, DynamicPatterns)
{
    struct Case {
        const char *pattern;
        const char *value;
        bool dynamic;
        bool match;
    } cases[] = {
        {"{{[0-9]*}}", "12", true, true},
        {"{{[0-9]*}}", "x1", true, false},
        {"{{app_vf?}}", "app_vf3", true, true},
        {"/usr/bin/x", "/usr/bin/x", false, true},
        {"/usr/bin/*", "/usr/bin/x", false, false},  // no braces: plain text
        {"{{}}", "", true, true},  // an empty glob matches only the empty text
        {"{{}}", "x", true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ParseAndDepend::IsDynamicPara(c.pattern), c.dynamic) << c.pattern;
        EXPECT_EQ(ParseAndDepend::IsDynamicParaMatch(c.pattern, c.value), c.match) << c.pattern << " " << c.value;
    }
}

TEST(DependGraphTest, Batches)
{
    DependGraph g({"a", "b", "c", "d"}, {{"b", {"a"}}, {"c", {"a", "b", "outside"}}, {"d", {}}});
    std::vector<std::set<std::string>> batches;
    while (!g.IsEmpty()) {
        std::set<std::string> free = g.GetNoDependVertices();
        ASSERT_FALSE(free.empty());
        batches.push_back(free);
        for (const auto &v : free) {
            g.Pop(v);
        }
    }
    EXPECT_EQ(batches, (std::vector<std::set<std::string>>{{"a", "d"}, {"b"}, {"c"}}));
    DependGraph cycle({"x", "y"}, {{"x", {"y"}}, {"y", {"x"}}});
    EXPECT_TRUE(cycle.GetNoDependVertices().empty());
    EXPECT_FALSE(cycle.IsEmpty());
}

} // namespace
