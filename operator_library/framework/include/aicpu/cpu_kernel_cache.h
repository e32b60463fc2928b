/*
 * The context-interface path's reading of a launch: io addresses and node
 * description, the extended information into an ExtInfoMsg, the per-launch
 * update of a context's tensors, and the write-back of output shapes into
 * the caller's records.
 */
#ifndef AICPU_CPU_KERNEL_CACHE_H
#define AICPU_CPU_KERNEL_CACHE_H

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/fwk_adapter.h"

namespace aicpu {

struct ExtInfoMsg {
    bool has_sess_info = false;
    uint64_t kernel_id = 0;
    bool unknown_shape = false;
    bool async_flag = false;
    bool devicetype_host_flag = false;
    uint8_t wait_type = 0;
    uint32_t wait_id = 0;
    std::vector<FWKAdapter::ShapeAndType *> input_shape_and_type;
    std::vector<FWKAdapter::ShapeAndType *> output_shape_and_type;
    std::map<uint32_t, uint64_t> unknown_shape_input_index_addr;
    std::map<uint32_t, uint64_t> unknown_shape_output_index_addr;
    uint64_t workspace_size = 0;
    uint64_t workspace_addr = 0;
};

class CpuKernelCache {
public:
    // Walks the extended information of a block, handing each entry whose
    // record lies wholly inside extInfoLength to visit (which returns a
    // status; nonzero ends the walk). 0 when the walk ended normally; 1 for a
    // null address or an entry running past the end.
    static uint32_t WalkExtInfo(const AicpuParamHead *head,
                                const std::function<uint32_t(FWKAdapter::ExtInfo *)> &visit);

    static uint32_t ParseIoAddr(AicpuParamHead *paramHead, std::vector<uint64_t> &ioAddrs, char *&nodeDef,
                                uint32_t &nodeDefLen);
    static uint32_t ParseExtMsg(AicpuParamHead *paramHead, ExtInfoMsg &extInfoMsg);
    static uint32_t ParseExtShapeType(const FWKAdapter::ExtInfo *extInfo, bool &unknownShape);
    static uint32_t ParseExtShapeAndType(FWKAdapter::ExtInfo *extInfo,
                                         std::vector<FWKAdapter::ShapeAndType *> &shapeAndType);
    static uint32_t ParseExtSessionInfo(const FWKAdapter::ExtInfo *extInfo, uint64_t &kernelId);
    static uint32_t ParseExtBitMap(const FWKAdapter::ExtInfo *extInfo, bool &unknownShape);
    static uint32_t ParseExtTopicTypeDeviceType(const FWKAdapter::ExtInfo *extInfo, bool &devicetypeHostFlag);
    static uint32_t ParseAsyncWait(const FWKAdapter::ExtInfo *extInfo, uint8_t &waitType, uint32_t &waitId);
    static uint32_t ParseExtUnknownShapeIndex(const FWKAdapter::ExtInfo *extInfo,
                                              std::map<uint32_t, uint64_t> &unknownShapeIndexAddr);
    static uint32_t ParseExtWorkSpaceInfo(const FWKAdapter::ExtInfo *extInfo, uint64_t &workspaceSize,
                                          uint64_t &workspaceAddr);
    static void GetDimsFromShapeAndType(const FWKAdapter::ShapeAndType *shapeAndType, std::vector<int64_t> &dims);
    static void GetDimsFromArrays(const int64_t *shape, size_t len, std::vector<int64_t> &dims);
    static uint32_t UpdateTensor(const std::vector<uint64_t> &ioAddrs, ExtInfoMsg &extInfoMsg,
                                 CpuKernelContext &ctx);
    static uint32_t UpdateFWKOutputShape(ExtInfoMsg &extInfoMsg, CpuKernelContext &ctx);
};

} // namespace aicpu

#endif // AICPU_CPU_KERNEL_CACHE_H
