#pragma once
// Descriptions of the media hardware for tests: the device-tree binding
// (media device, chips, STARS windows, subsystems with their controllers,
// schedulers, SMMUs, dispatch and AA blocks and engine cores, error nodes,
// fast boot, self-test memory, affinity hints) and the ACPI "DVPP0000"
// property sets, built in the order the test calls, with a register bank
// behind every window. The text goes to sim_of_load_string; the banks go
// with the description.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <hw/jpeg_subctrl.h>
#include <hw/media_smmu.h>
#include <hw/regbank.h>

class hw_media_desc {
public:
    // Engine-core node kinds and their compatibles / ACPI kinds.
    enum core_kind { VPC, NSC, VDEC, VENC, JPEGD, JPEGE };
    struct core_ids {
        uint32_t smmuflag = 0;
        uint32_t idx_in_subsys = 0;
        uint32_t idx_in_sche = 0;
        uint32_t idx_in_port = 0;
        uint32_t scheduler = 0;
        uint32_t irq = 0;  // 0: none given
    };

    explicit hw_media_desc(uint64_t base = 0x4000000000ull) : next_(base) {}
    // Banks the layer's reset already destroyed are left alone.
    ~hw_media_desc()
    {
        jpeg_.clear();  // their claims on the subsystem controllers go first
        for (auto *s : smmus_) {
            if (!live(s->bank, s->phys))
                s->bank = nullptr;
            hw_media_smmu_destroy(s);
        }
        for (auto *c : subctrls_) {
            if (!live(c->bank, c->phys))
                c->bank = nullptr;
            hw_media_subctrl_destroy(c);
        }
        for (const auto &b : banks_)
            if (live(b.first, b.second))
                hw_regbank_destroy(b.first);
    }
    hw_media_desc(const hw_media_desc &) = delete;
    hw_media_desc &operator=(const hw_media_desc &) = delete;

    // The fixture text. The layer's loader links each node in front of its
    // parent's earlier children, so siblings are written in reverse for the
    // children to be walked in the order the test added them; top-level
    // nodes keep that order in the file, which is what node searches walk.
    std::string text() const
    {
        std::string out;
        for (size_t i = 0; i < nodes_.size(); i++)
            if (parent_of(i) < 0)
                emit(i, out);
        return out;
    }
    // A raw node with its property lines (each indented by the builder).
    void node(const std::string &path, const std::vector<std::string> &props) { nodes_.push_back({path, props}); }
    bool has_node(const std::string &path) const
    {
        for (const auto &n : nodes_)
            if (n.path == path)
                return true;
        return false;
    }
    // A plain register bank of `size` bytes: its physical address.
    uint64_t window(uint64_t size = 0x1000)
    {
        uint64_t phys = take(size);
        banks_.push_back({hw_regbank_create(name("win", phys).c_str(), phys, size), phys});
        return phys;
    }
    static std::string reg(uint64_t phys, uint64_t size)
    {
        char b[96];
        snprintf(b, sizeof(b), "<0x%x 0x%x 0x%x 0x%x>", (unsigned)(phys >> 32), (unsigned)phys,
                 (unsigned)(size >> 32), (unsigned)size);
        return b;
    }
    static std::string cells(uint64_t phys, uint64_t size)
    {
        std::string r = reg(phys, size);
        return r.substr(1, r.size() - 2);
    }

    // ------------------------------------------------------------ device tree
    // `extra`: further properties of the node (say "vpc-in-zqvcore = <1>").
    void media(uint32_t chip_num, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> p = {"compatible = \"qmdvpp,qlom-dvpp\"", "chip-num = <" + u(chip_num) + ">"};
        p.insert(p.end(), extra.begin(), extra.end());
        node("/dvpp", p);
    }
    void fastboot() { node("/media_fastboot", {"compatible = \"qlom,media_fastboot\""}); }
    void corenum(const std::vector<std::string> &props)
    {
        std::vector<std::string> p = {"compatible = \"qmdvpp,dvpp,corenum\""};
        p.insert(p.end(), props.begin(), props.end());
        node("/dvpp_corenum", p);
    }
    std::string chip(uint32_t chip_id)
    {
        std::string path = "/dvpp_chip" + u(chip_id);
        node(path, {"compatible = \"qmdvpp,qlom-chip\"", "chip-id = <" + u(chip_id) + ">"});
        return path;
    }
    std::string subsys(uint32_t chip_id, uint32_t subsys_id)
    {
        std::string path = chip_path(chip_id) + "/sys" + u(subsys_id);
        node(path, {"compatible = \"qmdvpp,dvpp,sys\"", "subsys-id = <" + u(subsys_id) + ">"});
        return path;
    }
    // The subsystem controller, with the SMMU clock model (clk_polls as in
    // hw_media_subctrl_create).
    struct hw_media_subctrl *subctl(uint32_t chip_id, uint32_t subsys_id, int clk_polls = 0)
    {
        uint64_t phys = take(HW_MEDIA_SUBCTRL_SIZE);
        auto *c = new_subctrl(phys, clk_polls);
        node(sys_path(chip_id, subsys_id) + "/subctrl",
             {"compatible = \"qmdvpp,dvpp,controler\"", "reg = " + reg(phys, HW_MEDIA_SUBCTRL_SIZE)});
        return c;
    }
    uint64_t sche(uint32_t chip_id, uint32_t subsys_id, uint32_t id)
    {
        uint64_t phys = window();
        node(sys_path(chip_id, subsys_id) + "/sche" + u(id),
             {"compatible = \"qmdvpp,dvpp,scheduler\"", "scheduler-id = <" + u(id) + ">", "reg = " + reg(phys, 0x1000)});
        return phys;
    }
    // The IOMMU that serves the media SMMU devices (the layer's stand-in).
    void iommu() { node("/iommu", {"compatible = \"sim,smmu-v3\"", "#iommu-cells = <1>"}); }
    struct hw_media_smmu *smmu(uint32_t chip_id, uint32_t subsys_id, uint32_t smmu_id, uint32_t sid, int idx = -1)
    {
        uint64_t phys = take(HW_MEDIA_SMMU_SIZE);
        auto *s = hw_media_smmu_create(name("smmu", phys).c_str(), phys);
        smmus_.push_back(s);
        std::vector<std::string> p = {"compatible = \"quillomar,dvpp,smmu\"", "reg = " + reg(phys, HW_MEDIA_SMMU_SIZE),
                                      "smmu_id = <" + u(smmu_id) + ">", "iommus = <&/iommu " + u(sid) + ">"};
        if (idx >= 0)
            p.push_back("index-in-subsys = <" + u((uint32_t)idx) + ">");
        node(sys_path(chip_id, subsys_id) + "/smmu" + u(smmu_id), p);
        return s;
    }
    uint64_t disp(uint32_t chip_id, uint32_t subsys_id, uint32_t id, uint32_t idx)
    {
        uint64_t phys = window();
        node(sys_path(chip_id, subsys_id) + "/disp" + u(id),
             {"compatible = \"quillomar,dvpp,dispatch\"", "dispatch_id = <" + u(id) + ">",
              "index-in-subsys = <" + u(idx) + ">", "reg = " + reg(phys, 0x1000)});
        return phys;
    }
    uint64_t aa(uint32_t chip_id, uint32_t subsys_id, uint32_t id, uint32_t idx)
    {
        uint64_t phys = window();
        node(sys_path(chip_id, subsys_id) + "/aa" + u(id),
             {"compatible = \"quillomar,dvpp,aa\"", "aa_id = <" + u(id) + ">", "index-in-subsys = <" + u(idx) + ">",
              "reg = " + reg(phys, 0x1000)});
        return phys;
    }
    // An engine core: its node path. JPEG cores get three windows.
    std::string core(core_kind kind, uint32_t chip_id, uint32_t subsys_id, const core_ids &ids,
                     const std::vector<std::string> &extra = {})
    {
        std::vector<std::pair<uint64_t, uint64_t>> windows;
        int n = kind == JPEGD || kind == JPEGE ? 3 : 1;
        for (int i = 0; i < n; i++)
            windows.push_back({window(), 0x1000});
        return core_windows(kind, chip_id, subsys_id, ids, windows, extra);
    }
    // An engine core whose register windows a model already created:
    // (physical base, size) pairs in the node's window order.
    std::string core_windows(core_kind kind, uint32_t chip_id, uint32_t subsys_id, const core_ids &ids,
                             const std::vector<std::pair<uint64_t, uint64_t>> &windows,
                             const std::vector<std::string> &extra = {})
    {
        static const char *compat[] = {"qmdvpp,dvpp,vpc", "qmdvpp,dvpp,nsc", "qmdvpp,dvpp,vdec",
                                       "qmdvpp,dvpp,qm-venc", "qmdvpp,dvpp,jpeg,jpegd", "qmdvpp,dvpp,jpeg,jpege"};
        static const char *short_name[] = {"vpc", "nsc", "vdec", "venc", "jpegd", "jpege"};
        std::string path = sys_path(chip_id, subsys_id) + "/" + short_name[kind] + u(ids.idx_in_subsys) + "_" + u(seq_++);
        std::string r;
        for (const auto &w : windows)
            r += (r.empty() ? "" : " ") + cells(w.first, w.second);
        std::vector<std::string> p = {"compatible = \"" + std::string(compat[kind]) + "\"",
                                      "smmuflag = <" + u(ids.smmuflag) + ">",
                                      "index-in-subsys = <" + u(ids.idx_in_subsys) + ">",
                                      "index-in-schedule = <" + u(ids.idx_in_sche) + ">",
                                      "index-in-port = <" + u(ids.idx_in_port) + ">",
                                      "connect-scheduler-id = <" + u(ids.scheduler) + ">", "reg = <" + r + ">"};
        if (ids.irq)
            p.push_back("interrupts = <" + u(ids.irq) + ">");
        p.insert(p.end(), extra.begin(), extra.end());
        node(path, p);
        return path;
    }
    // An engine core whose one register window (`phys`, `size`) is a model's
    // own bank: its node path.
    std::string core_at(core_kind kind, uint32_t chip_id, uint32_t subsys_id, const core_ids &ids, uint64_t phys,
                        uint64_t size, const std::vector<std::string> &extra = {})
    {
        static const char *compat[] = {"qmdvpp,dvpp,vpc", "qmdvpp,dvpp,nsc", "qmdvpp,dvpp,vdec",
                                       "qmdvpp,dvpp,qm-venc", "qmdvpp,dvpp,jpeg,jpegd", "qmdvpp,dvpp,jpeg,jpege"};
        std::string path = sys_path(chip_id, subsys_id) + "/core" + u(ids.idx_in_subsys) + "_" + u(seq_++);
        std::vector<std::string> p = {"compatible = \"" + std::string(compat[kind]) + "\"",
                                      "smmuflag = <" + u(ids.smmuflag) + ">",
                                      "index-in-subsys = <" + u(ids.idx_in_subsys) + ">",
                                      "index-in-schedule = <" + u(ids.idx_in_sche) + ">",
                                      "index-in-port = <" + u(ids.idx_in_port) + ">",
                                      "connect-scheduler-id = <" + u(ids.scheduler) + ">", "reg = " + reg(phys, size)};
        if (ids.irq)
            p.push_back("interrupts = <" + u(ids.irq) + ">");
        p.insert(p.end(), extra.begin(), extra.end());
        node(path, p);
        return path;
    }
    void err_node(bool nsc, uint32_t chip_id, uint32_t subsys_id, uint32_t idx, uint32_t irq)
    {
        std::vector<std::string> p = {nsc ? "compatible = \"qmdvpp,dvpp,nsc-err\"" : "compatible = \"qmdvpp,dvpp,vpc-err\"",
                                      "index-in-subsys = <" + u(idx) + ">"};
        if (irq)
            p.push_back("interrupts = <" + u(irq) + ">");
        node(sys_path(chip_id, subsys_id) + (nsc ? "/nsc_err" : "/vpc_err") + u(idx) + "_" + u(seq_++), p);
    }
    // A STARS window of `kind` (0 busy counter .. 4 VPC task counter) under
    // the chip's STARS block; a kind above 4 writes an unknown compatible.
    uint64_t stars(uint32_t chip_id, uint32_t kind)
    {
        static const char *compat[] = {"qmdvpp,stars,busy-cnt", "qmdvpp,stars,virt-reg", "qmdvpp,jpegd,task-cnt",
                                       "qmdvpp,jpege,task-cnt", "qmdvpp,vpc,task-cnt"};
        std::string block = chip_path(chip_id) + "/stars";
        if (!has_node(block))
            node(block, {"compatible = \"qmdvpp,stars\""});
        uint64_t phys = window();
        node(block + "/w" + u(seq_++), {std::string("compatible = \"") + (kind < 5 ? compat[kind] : "qmdvpp,stars,other") + "\"",
                                         "reg = " + reg(phys, 0x1000)});
        return phys;
    }
    // Affinity hints: thread CPUs of the three engines and timer CPUs, as
    // property lists (e.g. "<2 5>").
    void thread_hints(const std::string &vdec, const std::string &venc, const std::string &vpc)
    {
        node("/dvpp_thread_affinity_hint", {});
        node("/dvpp_vdec_thread", {"vdec_thread_cpu = " + vdec});
        node("/dvpp_venc_thread", {"venc_thread_cpu = " + venc});
        node("/dvpp_vpc_thread", {"vpc_thread_cpu = " + vpc});
    }
    void timer_hints(const std::string &vdec, const std::string &venc, const std::string &vpc)
    {
        node("/dvpp_timer_affinity_hint", {});
        node("/dvpp_vdec_timer", {"vdec_timer_cpu = " + vdec});
        node("/dvpp_venc_timer", {"venc_timer_cpu = " + venc});
        node("/dvpp_vpc_timer", {"vpc_timer_cpu = " + vpc});
    }
    // Core interrupt hints: one engine node ("dvpp_vpc_nor_cpu" ...) with
    // its property lines.
    void irq_hints(const std::string &engine_node, const std::vector<std::string> &props)
    {
        if (!has_node("/irq_affinity_hint"))
            node("/irq_affinity_hint", {});
        node("/" + engine_node, props);
    }
    void stl(uint64_t addr, uint64_t size, const std::vector<std::string> &props)
    {
        std::vector<std::string> p = {"reg = " + reg(addr, size)};
        p.insert(p.end(), props.begin(), props.end());
        node("/qmdvpp_vpc_stl", p);
    }

    // ------------------------------------------------------------ ACPI
    // One "DVPP0000" device: its kind string and property lines.
    void acpi(const std::string &engine_type, const std::vector<std::string> &props)
    {
        std::vector<std::string> p = {"acpi = \"DVPP0000\"", "engine_type = \"" + engine_type + "\""};
        p.insert(p.end(), props.begin(), props.end());
        node("/acpi_dvpp" + u(seq_++), p);
    }
    static std::string ids(uint32_t chip_id, uint32_t subsys_id)
    {
        return "chip_id = <" + u(chip_id) + ">\n    dvpp_id = <" + u(subsys_id) + ">";
    }
    struct hw_media_subctrl *acpi_subctrl(uint32_t chip_id, uint32_t subsys_id, int clk_polls = 0)
    {
        uint64_t phys = take(HW_MEDIA_SUBCTRL_SIZE);
        auto *c = new_subctrl(phys, clk_polls);
        acpi("subctrl", {ids(chip_id, subsys_id), "reg = " + reg(phys, HW_MEDIA_SUBCTRL_SIZE)});
        return c;
    }
    void acpi_sche(uint32_t chip_id, uint32_t subsys_id, uint32_t id, const std::string &kind = "sche")
    {
        acpi(kind, {ids(chip_id, subsys_id), "scheduler-id = <" + u(id) + ">", "reg = " + reg(window(), 0x1000)});
    }
    void acpi_core(const std::string &kind, uint32_t chip_id, uint32_t subsys_id, const core_ids &c)
    {
        std::vector<std::string> p = {ids(chip_id, subsys_id),
                                      "smmu_flag = <" + u(c.smmuflag) + ">",
                                      "index-in-subsys = <" + u(c.idx_in_subsys) + ">",
                                      "index-in-schedule = <" + u(c.idx_in_sche) + ">",
                                      "index-in-port = <" + u(c.idx_in_port) + ">",
                                      "connect-scheduler-id = <" + u(c.scheduler) + ">",
                                      "interrupts = <" + u(c.irq) + ">",
                                      "reg = " + reg(window(), 0x1000)};
        if (kind.rfind("jpeg", 0) == 0) {
            p.push_back("reg-top = " + reg(window(), 0x1000));
            p.push_back("reg-cvbr = " + reg(window(), 0x1000));
        }
        acpi(kind, p);
    }
    void acpi_chip_info(uint32_t chip_num) { acpi("chip_info", {"chip_num = <" + u(chip_num) + ">"}); }

    const std::vector<struct hw_media_smmu *> &smmus() const { return smmus_; }
    const std::vector<struct hw_media_subctrl *> &subctrls() const { return subctrls_; }

    static std::string u(uint32_t v) { return std::to_string(v); }

private:
    // A subsystem-controller window with the JPEG cores' clock and reset
    // registers chained behind its SMMU clock.
    struct hw_media_subctrl *new_subctrl(uint64_t phys, int clk_polls)
    {
        auto *c = hw_media_subctrl_create(name("subctrl", phys).c_str(), phys, clk_polls);
        subctrls_.push_back(c);
        jpeg_.push_back(std::make_unique<hw_jpeg_subctrl>());
        if (c)
            jpeg_.back()->attach(c->bank);
        return c;
    }
    struct desc_node {
        std::string path;
        std::vector<std::string> props;
    };
    // The index of the node's parent (the longest path that prefixes it at
    // a '/'), -1 for a top-level node.
    long parent_of(size_t i) const
    {
        long best = -1;
        size_t best_len = 0;
        const std::string &p = nodes_[i].path;
        for (size_t j = 0; j < nodes_.size(); j++) {
            const std::string &q = nodes_[j].path;
            if (j != i && q.size() < p.size() && p.compare(0, q.size(), q) == 0 && p[q.size()] == '/' &&
                q.size() > best_len) {
                best = (long)j;
                best_len = q.size();
            }
        }
        return best;
    }
    void emit(size_t i, std::string &out) const
    {
        out += nodes_[i].path + "\n";
        for (const auto &l : nodes_[i].props)
            out += "    " + l + "\n";
        for (size_t k = nodes_.size(); k-- > 0;)
            if (parent_of(k) == (long)i)
                emit(k, out);
    }
    // Whether the bank made at `phys` is still registered.
    static bool live(struct hw_regbank *b, uint64_t phys) { return b && hw_regbank_find(phys, 1) == b; }
    uint64_t take(uint64_t size)
    {
        uint64_t align = size < 0x1000 ? 0x1000 : size;
        next_ = (next_ + align - 1) / align * align;
        uint64_t phys = next_;
        next_ += size;
        return phys;
    }
    static std::string name(const char *what, uint64_t phys)
    {
        char b[48];
        snprintf(b, sizeof(b), "media_%s_%llx", what, (unsigned long long)phys);
        return b;
    }
    static std::string chip_path(uint32_t chip_id) { return "/dvpp_chip" + u(chip_id); }
    static std::string sys_path(uint32_t chip_id, uint32_t subsys_id) { return chip_path(chip_id) + "/sys" + u(subsys_id); }

    std::vector<desc_node> nodes_;
    uint64_t next_;
    uint32_t seq_ = 0;
    std::vector<std::pair<struct hw_regbank *, uint64_t>> banks_;
    std::vector<struct hw_media_smmu *> smmus_;
    std::vector<struct hw_media_subctrl *> subctrls_;
    std::vector<std::unique_ptr<hw_jpeg_subctrl>> jpeg_;  // claimed on subctrls_
};
