// Helpers shared by the fuzz targets: a private scratch folder and files in it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzzutil {

// A folder of this process, made once, for the files a target writes.
inline const std::string& scratchDir() {
    static const std::string dir = [] {
        const char* base = "/dev/shm";
        if (access(base, W_OK) != 0) base = "/tmp";
        std::string templ = std::string(base) + "/quelmor-fuzz-XXXXXX";
        if (!mkdtemp(templ.data())) std::abort();
        return templ;
    }();
    return dir;
}

inline std::string scratchFile(const char* name) { return scratchDir() + "/" + name; }

// Replaces `path` by exactly these bytes.
inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// Removes every entry of the scratch folder, so that temporary files one
// input leaves behind cannot change how the next one runs.
inline void clearScratch() {
    DIR* d = opendir(scratchDir().c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        unlink((scratchDir() + "/" + n).c_str());
    }
    closedir(d);
}

}  // namespace fuzzutil
