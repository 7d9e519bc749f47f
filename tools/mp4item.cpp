// Prints, sets or deletes one freeform ("----", com.apple.iTunes) item of an
// MP4 file; a change is an optimised rewrite into a new file that then
// replaces it.
#include "mp4/mp4metafile.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A null value deletes the item. Failures are thrown as MP4Error so that one handler closes the
// descriptor, removes the temporary file and returns 1.
int change(const char* file, const char* name, const char* value) {
    std::string out;
    int fd = -1;
    try {
        MP4MetaFile in(0);
        in.Read(file);
        // Read before any change is staged, so the rewrite is given the free space the file had
        // originally.
        const uint32_t padding = uint32_t(in.GetFreeAtomSize());
        in.StageChanges();
        if (value)
            in.SetMetadataFreeForm(name, reinterpret_cast<const uint8_t*>(value), uint32_t(std::strlen(value)));
        else
            in.DeleteMetadataFreeForm(name);
        // Created new, under a name nobody can guess, and written only through its descriptor.
        const std::string f = file;
        // The new file goes into the same folder because rename cannot cross file systems:
        // "a/b.mp4" gives "a/.mp4item-XXXXXX", and a bare name gives the current folder.
        const size_t slash = f.rfind('/');
        out = (slash == std::string::npos ? std::string() : f.substr(0, slash + 1)) + ".mp4item-XXXXXX";
        fd = mkostemp(out.data(), O_CLOEXEC);
        if (fd < 0) {
            // mkostemp made no file, so the handler must find no name to unlink.
            out.clear();
            throw MP4Error("cannot create a file beside " + f, "mp4item", errno);
        }
        in.OptimizeInto(fd, padding);
        struct stat st;
        // mkostemp creates the file with mode 0600; the permission bits of the old file are copied
        // over before it is replaced.
        if (stat(file, &st) == 0) fchmod(fd, st.st_mode & 07777);
        // The data must reach the disk before the rename, or a crash could leave the name pointing
        // at an incomplete file.
        if (fsync(fd) != 0 || close(fd) != 0) {
            fd = -1;
            throw MP4Error("cannot write " + out, "mp4item", errno);
        }
        // Already closed, so a failing rename must not make the handler close it again.
        fd = -1;
        if (std::rename(out.c_str(), file) != 0) throw MP4Error("cannot replace " + f, "mp4item", errno);
    } catch (const MP4Error& e) {
        if (fd >= 0) close(fd);
        if (!out.empty()) unlink(out.c_str());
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
    // strcmp gives 0 on a match, so "--delete" selects the null value and cannot itself be stored
    // as a value.
    if (argc == 4) return change(argv[1], argv[2], std::strcmp(argv[3], "--delete") ? argv[3] : nullptr);
    try {
        MP4MetaFile f(0);
        f.Read(argv[1]);
        std::vector<uint8_t> v;
        if (!f.GetMetadataFreeForm(argv[2], v)) {
            std::fprintf(stderr, "mp4item: no item %s\n", argv[2]);
            return 1;
        }
        // Written by length, so zero bytes in the value come through; the newline after it is not
        // part of the item.
        std::fwrite(v.data(), 1, v.size(), stdout);
        std::fputc('\n', stdout);
    } catch (const MP4Error& e) {
        std::fprintf(stderr, "mp4item: %s\n", e.report().c_str());
        return 1;
    }
    return 0;
}
