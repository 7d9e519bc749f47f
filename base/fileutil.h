// Small file utilities used around every rewrite: sizes, timestamps,
// removal, replacement and exclusive temporary files beside a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

// The access and modification times of a file, taken before a change and
// put back after it (-p).
class SavedTimes {
public:
    // Remembers the times of filename; false (and nothing to put back) when
    // it cannot be looked at.
    bool take(const char* filename);
    // Puts the remembered times back on filename, once.
    void putBack(const char* filename);

private:
    bool saved_ = false;
    int64_t access_ = 0, accessNsec_ = 0;
    int64_t modify_ = 0, modifyNsec_ = 0;
};

// Opens an existing file as std::fopen does with "rb" or "r+b", but only a
// regular file (symbolic links followed): a directory, FIFO, socket or
// device gives nullptr with errno EISDIR or EINVAL. Never blocks, not even
// on a FIFO that has no writer.
FILE* openRegularFile(const char* filename, const char* mode);

// True when `filename` is a regular file this process may open for writing
// (it is opened and closed, nothing is written).
bool mayModify(const char* filename);

// The file that a replacement of `filename` must replace: the final target
// when the name is a symbolic link (so that the link stays a link and the
// copy is made beside the target), otherwise `filename` itself.
std::string replacementTarget(const char* filename);

// Size of the named file in bytes, 0 when it cannot be opened.
int32_t getSizeOfFile(const char* filename);

// pread / pwrite of exactly n bytes at `at`, going on after short counts and
// EINTR. False on any error or an early end of the file.
bool preadAll(int fd, unsigned char* p, size_t n, off_t at);
bool pwriteAll(int fd, const unsigned char* p, size_t n, off_t at);

// Syncs the folder that holds `path`, so that a rename or removal in it is on disk.
void syncFolderOf(const std::string& path);

int deleteFile(const char* filename);                                // 0 on success
int moveFile(const char* currentfilename, const char* newfilename);  // 0 on success; replaces atomically

// Creates the file `name` (a copyNameFor name of `target`) exclusively,
// never touching an existing file or following a link. The new file gets
// the permission bits (and, where allowed, the owner and group) of `target`.
// Returns a descriptor open for reading and writing, or -1 with errno set.
int createCopyBeside(const std::string& target, const std::string& name);

// The same as a stream open for writing ("wb"); nullptr on failure.
FILE* createCopyStreamBeside(const std::string& target, const std::string& name);

// Gives `path` the permission bits, owner and group of `reference` (owner and
// group only where the process may set them). Returns 0 on success.
int copyFileMode(const char* reference, const char* path);
