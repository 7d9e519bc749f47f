// Prints, sets or deletes one freeform ("----", com.apple.iTunes) item of an
// MP4 file; changes go through a modified copy and an optimised rewrite.
#include "aac/mp4/mp4metafile.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

void copyFile(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) throw MP4Error("cannot open " + from, "mp4item", errno);
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        throw MP4Error("cannot create " + to, "mp4item", errno);
    }
    std::vector<char> buf(1 << 16);
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
        if (std::fwrite(buf.data(), 1, n, out) != n) ok = false;
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    if (std::fclose(out) != 0) ok = false;
    if (!ok) throw MP4Error("cannot copy " + from + " to " + to, "mp4item", errno);
}

int change(const char* file, const char* name, const char* value) {
    std::string t1, t2;
    try {
        uint32_t padding;
        {
            MP4MetaFile in(0);
            in.Read(file);
            padding = uint32_t(in.GetFreeAtomSize());
            in.Close();
        }
        t1 = MP4MetaFile::TempFileName(file);
        copyFile(file, t1);
        {
            MP4MetaFile copy(0);
            copy.Modify(t1.c_str());
            if (value)
                copy.SetMetadataFreeForm(name, reinterpret_cast<const uint8_t*>(value), uint32_t(std::strlen(value)));
            else
                copy.DeleteMetadataFreeForm(name);
            copy.Close();
        }
        t2 = MP4MetaFile::TempFileName(file);
        {
            MP4MetaFile out(0);
            out.Optimize(t1.c_str(), t2.c_str(), padding);
        }
        struct stat st;
        if (stat(file, &st) == 0) chmod(t2.c_str(), st.st_mode & 07777);
        if (std::rename(t2.c_str(), file) != 0) throw MP4Error("cannot replace " + std::string(file), "mp4item", errno);
        t2.clear();
        std::remove(t1.c_str());
    } catch (const MP4Error& e) {
        if (!t1.empty()) std::remove(t1.c_str());
        if (!t2.empty()) std::remove(t2.c_str());
        std::fprintf(stderr, "mp4item: %s\n", e.report().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: mp4item FILE NAME [VALUE | --delete]\n");
        return 2;
    }
    if (argc == 4) return change(argv[1], argv[2], std::strcmp(argv[3], "--delete") ? argv[3] : nullptr);
    try {
        MP4MetaFile f(0);
        f.Read(argv[1]);
        std::vector<uint8_t> v;
        if (!f.GetMetadataFreeForm(argv[2], v)) {
            std::fprintf(stderr, "mp4item: no item %s\n", argv[2]);
            return 1;
        }
        std::fwrite(v.data(), 1, v.size(), stdout);
        std::fputc('\n', stdout);
    } catch (const MP4Error& e) {
        std::fprintf(stderr, "mp4item: %s\n", e.report().c_str());
        return 1;
    }
    return 0;
}
