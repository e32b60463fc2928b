// Writes libjpeg-turbo's planes of a JPEG file to standard output: Y, then
// U and V (a grey picture: Y only), each plane packed at its own width.
//   jpegd_tjplanes FILE
// Exit status 0, or 1 when the file cannot be read or decoded.
#include <turbojpeg.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 1;
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    tjhandle h = tjInitDecompress();
    int w, hh, subsamp, cs;
    if (!h || file.empty() || tjDecompressHeader3(h, file.data(), file.size(), &w, &hh, &subsamp, &cs) != 0)
        return 1;
    int np = subsamp == TJSAMP_GRAY ? 1 : 3;
    std::vector<unsigned char> planes[3];
    unsigned char *pp[3] = {};
    int strides[3] = {};
    for (int k = 0; k < np; k++) {
        strides[k] = tjPlaneWidth(k, w, subsamp);
        planes[k].resize((size_t)strides[k] * tjPlaneHeight(k, hh, subsamp));
        pp[k] = planes[k].data();
    }
    if (tjDecompressToYUVPlanes(h, file.data(), file.size(), pp, w, strides, hh, 0) != 0)
        return 1;
    tjDestroy(h);
    for (int k = 0; k < np; k++)
        fwrite(planes[k].data(), 1, planes[k].size(), stdout);
    return 0;
}
