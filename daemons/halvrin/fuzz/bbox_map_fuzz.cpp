// The map interpreter over every built-in map on arbitrary data: the first
// byte picks the map, the rest is the buffer.
#include "bbox_fuzz_store.h"
#include "bbox_parse.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::vector<uint32_t> maps = [] {
        std::vector<uint32_t> ids;
        for (const BboxPlaintextMap *m = kBboxPlaintextMaps; m->fname != nullptr; m++) {
            ids.push_back(m->id);
        }
        return ids;
    }();
    if (size < 2) {
        return 0;
    }
    const char *dir = bboxfuzz::FreshDump();
    // A copy of exactly the input's size, so a read past it is caught.
    std::vector<uint8_t> buf(data + 1, data + size);
    BboxParsePlaintext(dir, maps[data[0] % maps.size()], buf.data(), static_cast<uint32_t>(buf.size()));
    return 0;
}
