// Helpers for the analysis tests that run programs: commands, temporary folders, WAV files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace analysis_test {

// Runs shell commands and captures their output, and builds the WAV files those commands read. A
// test typically passes samples through wavBytes and writeFile into a TempDir, quotes the path for
// run, and looks up the printed values with parseRows. The status stays -1 when the command could
// not be started or the shell did not exit normally, so it differs from any real exit code.
struct Result {
    int status = -1;
    std::string out;
};

// Runs a shell command line with no standard input; captures standard output.
inline Result run(const std::string& cmd) {
    Result r;
    std::FILE* p = ::popen((cmd + " </dev/null").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose waits for the shell to end and returns a wait status, from which the exit code still
    // has to be extracted.
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
        // added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

inline bool haveProgram(const std::string& name) {
    // Looks the name up through the shell without starting the program.
    return run("command -v " + name + " >/dev/null 2>&1").status == 0;
}

inline std::string rgpcmPath() { return std::string(QUELMOR_BUILD_DIR) + "/tools/rgpcm"; }

// A folder under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quelmor-analysis-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so the path is copied only afterwards. On
        // failure path_ stays empty and the destructor removes nothing.
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing a filesystem error, which
        // must not leave a destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 0x12345678 is stored as 78 56 34 12.
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A canonical 16-bit PCM WAV image of interleaved samples.
inline std::string wavBytes(long rate, int channels, const std::vector<std::int16_t>& samples) {
    std::string fmt, data;
    put16(fmt, 1);
    put16(fmt, static_cast<unsigned>(channels));
    put32(fmt, static_cast<std::uint32_t>(rate));
    put32(fmt, static_cast<std::uint32_t>(rate * channels * 2));
    put16(fmt, static_cast<unsigned>(channels * 2));
    put16(fmt, 16);
    // The cast keeps the bit pattern of negative samples: -1 is stored as FF FF.
    for (std::int16_t v : samples) put16(data, static_cast<std::uint16_t>(v));
    std::string w = "RIFF";
    // Counts what follows this field: 36 bytes of headers plus the samples, or the file length
    // less 8.
    put32(w, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data.size()));
    w += "WAVEfmt ";
    put32(w, static_cast<std::uint32_t>(fmt.size()));
    w += fmt;
    w += "data";
    put32(w, static_cast<std::uint32_t>(data.size()));
    return w + data;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so a program started next sees
    // the complete file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// rgpcm's output as label -> text of the value ("NA" or a number).
inline std::map<std::string, std::string> parseRows(const std::string& out) {
    std::map<std::string, std::string> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // The last tab separates the value, so a path that contains tabs stays whole. Lines
        // without a tab are skipped.
        const auto tab = line.rfind('\t');
        if (tab != std::string::npos) rows[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return rows;
}

}  // namespace analysis_test
