// Rewrites an MP4 file as ftyp, moov, udta, free, mdat, keeping its padding.
#include "mp4/mp4metafile.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mp4optimize IN OUT\n");
        return 2;
    }
    try {
        uint32_t padding;
        {
            MP4MetaFile in(0);
            in.Read(argv[1]);
            padding = uint32_t(in.GetFreeAtomSize());
            in.Close();
        }
        MP4MetaFile out(0);
        out.Optimize(argv[1], argv[2], padding);
    } catch (const MP4Error& e) {
        std::fprintf(stderr, "mp4optimize: %s\n", e.report().c_str());
        return 1;
    }
    return 0;
}
