// Prints the box tree and the track tables of an MP4 file.
#include "mp4/mp4metafile.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mp4dump FILE\n");
        return 2;
    }
    try {
        MP4MetaFile f(0);
        f.Read(argv[1]);
        std::fputs(f.Dump().c_str(), stdout);
        std::printf("free box payload: %llu\n", static_cast<unsigned long long>(f.GetFreeAtomSize()));
        f.Close();
    } catch (const MP4Error& e) {
        std::fprintf(stderr, "mp4dump: %s\n", e.report().c_str());
        return 1;
    }
    return 0;
}
