// The same runs with -j 1 and -j 8 over a mixed set of MP3 and M4A files at
// several rates: standard output, standard error (progress lines included:
// they are printed in the order of a run on one thread), the exit status of
// every step and the bytes of every file afterwards (the MP4 header times,
// which a rewrite sets to the time of day, masked) must be the same. The
// table holds the analysis and every mode around it, a damaged file among
// good ones, files that stop the run at setup and at their analysis, and
// the clipping questions answered yes, no and not at all. And a -j 8 run
// ended by SIGTERM at any moment leaves every file unchanged or fully changed
// with its record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "aac/aac_test_util.h"
#include "mp4/mp4metafile.h"
#include "support/fixtures.h"
#include "support/run.h"

using namespace aactest;

namespace {

// The fixtures, made once; every case works on copies.
class JobsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        store = new TempDir;
        const std::string d = store->path();
        Mp3Spec joint;
        joint.seconds = 3.0;
        Mp3Spec mono;
        mono.version = MpegVersion::MPEG2;
        mono.mode = ChannelMode::Mono;
        mono.sampleRate = 24000;
        mono.seconds = 2.5;
        mono.amplitude = 0.6;
        Mp3Spec loud;
        loud.amplitude = 0.9;
        loud.seconds = 1.5;
        Mp3Spec blip;
        blip.seconds = 0.02;
        makeMp3(d, "j.mp3", joint);
        makeMp3(d, "m.mp3", mono);
        makeMp3(d, "loud.mp3", loud);
        makeMp3(d, "blip.mp3", blip);
        M4aSpec stereo;
        M4aSpec mono48;
        mono48.channels = 1;
        mono48.rate = 48000;
        mono48.level = 0.4;
        M4aSpec odd;
        odd.rate = 64000;
        odd.seconds = 1.0;
        makeM4a(d, "s", stereo);
        makeM4a(d, "m48", mono48);
        makeM4a(d, "odd", odd);
        makeM4a(d, "bad", stereo);
        // An MP3 file with a stretch of noise in the middle of its frames.
        auto bytes = readFileBytes(d + "/j.mp3");
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 1500; ++i) bytes[i] = uint8_t(i * 131 + 7);
        writeFileBytes(d + "/damaged.mp3", bytes);
        // Access unit 5 becomes a lone END element: the analysis fails and the run stops.
        {
            MP4MetaFile f;
            f.Read((d + "/bad.m4a").c_str());
            const uint64_t at = f.GetSampleFileOffset(f.FindTrackId(0, "soun"), 5);
            f.Close();
            auto b = bytesOf(d + "/bad.m4a");
            b.at(at) = 0xE0;
            writeBytes(d + "/bad.m4a", b);
        }
        // Two audio tracks: refused when the run sets up.
        sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=d=1 -f lavfi -i sine=f=300:d=1 -map 0 -map 1 -c:a aac " +
           q(d + "/two.m4a"));
    }
    static void TearDownTestSuite() {
        delete store;
        store = nullptr;
    }
    static TempDir* store;
};

TempDir* JobsTest::store = nullptr;

struct Step {
    Step(std::vector<std::string> a, std::string in = {}) : args(std::move(a)), input(std::move(in)) {}
    std::vector<std::string> args;
    std::string input;
};

struct Outcome {
    std::vector<RunResult> steps;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
};

Outcome runSteps(const std::string& fixtures, const std::vector<Step>& steps, const std::string& jobs) {
    TempDir work;
    for (const auto& e : std::filesystem::directory_iterator(fixtures))
        std::filesystem::copy_file(e.path(), work.file(e.path().filename().string()));
    Outcome o;
    for (const Step& s : steps) {
        std::vector<std::string> args{"-j", jobs};
        args.insert(args.end(), s.args.begin(), s.args.end());
        o.steps.push_back(runQuelmor(args, s.input, work.path()));
    }
    for (const std::string& name : work.entries()) o.files.emplace_back(name, maskedMp4Times(bytesOf(work.file(name))));
    return o;
}

// Every step printed and ended the same, and every file has the same bytes.
void expectSameOutcome(const Outcome& one, const Outcome& many) {
    ASSERT_EQ(one.steps.size(), many.steps.size());
    for (size_t s = 0; s < one.steps.size(); ++s) {
        SCOPED_TRACE("step " + std::to_string(s + 1));
        EXPECT_EQ(many.steps[s].out, one.steps[s].out);
        EXPECT_EQ(many.steps[s].err, one.steps[s].err);
        EXPECT_EQ(many.steps[s].status, one.steps[s].status);
    }
    ASSERT_EQ(one.files.size(), many.files.size());
    for (size_t f = 0; f < one.files.size(); ++f) {
        EXPECT_EQ(many.files[f].first, one.files[f].first);
        EXPECT_TRUE(many.files[f].second == one.files[f].second) << one.files[f].first << " differs";
    }
}

std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& files) {
    options.insert(options.end(), files.begin(), files.end());
    return options;
}

TEST_F(JobsTest, EightWorkersGiveWhatOneGives) {
    const std::vector<std::string> mixed{"j.mp3", "s.m4a", "m.mp3", "m48.m4a", "loud.mp3"};
    const std::vector<std::string> damaged{"j.mp3", "damaged.mp3", "s.m4a", "blip.mp3", "missing.mp3", "m.mp3"};
    const std::vector<std::string> clip{"loud.mp3", "s.m4a", "j.mp3", "m48.m4a"};
    const struct {
        const char* name;
        std::vector<Step> steps;
        int lastStatus = -1;  // of the last step, where the case needs one (-1: either)
    } cases[] = {
        {"analysis", {{mixed}}},
        {"-o", {{with({"-o"}, mixed)}}},
        {"-r", {{with({"-r", "-c"}, mixed)}, {mixed}}},
        {"-a", {{with({"-a", "-c"}, mixed)}, {mixed}}},
        {"-a -k", {{with({"-a", "-k", "-m", "6"}, mixed)}}},
        {"-r -k -t", {{with({"-r", "-k", "-t", "-m", "6"}, mixed)}}},
        {"-x and -o -x", {{with({"-x"}, mixed)}, {with({"-o", "-x", "-r", "-c"}, mixed)}}},
        {"-g then -u", {{with({"-g", "2"}, mixed)}, {with({"-u"}, mixed)}}},
        {"stored results: -s c, -s r, -s d",
         {{mixed}, {with({"-s", "c"}, mixed)}, {with({"-a", "-c"}, mixed)}, {with({"-s", "r", "-o"}, mixed)},
          {with({"-s", "d"}, mixed)}, {with({"-s", "s", "-r", "-c"}, mixed)}}},
        {"some files with results stored", {{with({"-r", "-c"}, {"j.mp3", "m48.m4a"})}, {with({"-a", "-c"}, mixed)}}},
        {"damaged, too short and missing files", {{damaged}, {with({"-r", "-c"}, damaged)}}},
        {"a file named twice", {{with({"-r", "-c"}, {"j.mp3", "s.m4a", "j.mp3", "m.mp3", "s.m4a"})}}},
        {"a rate the analysis cannot take", {{with({"-r", "-c"}, {"j.mp3", "odd.m4a", "s.m4a"})}, {{"-x", "odd.m4a", "m.mp3"}}}, 0},
        {"a failed analysis stops the run", {{with({"-r", "-c"}, {"j.mp3", "s.m4a", "bad.m4a", "m.mp3", "m48.m4a"})}}, 1},
        {"a refused M4A stops the run at setup", {{with({"-r", "-c"}, {"j.mp3", "s.m4a", "two.m4a", "m.mp3"})}}, 1},
        {"-q", {{with({"-q", "-a", "-c"}, damaged)}}},
        {"--r128: album, stored, true peak, then ReplayGain 1",
         {{with({"--r128", "-a", "-c"}, mixed)}, {with({"--r128", "-o"}, mixed)},
          {with({"--true-peak", "--target", "-23", "-r", "-k"}, mixed)}, {with({"--r128", "-s", "c"}, mixed)},
          {mixed}}},
        {"--r128: damaged, too short and missing files, a rate ReplayGain 1 refuses",
         {{with({"--r128", "-r", "-c"}, damaged)}, {with({"--r128", "-x"}, {"odd.m4a", "m.mp3", "blip.mp3"})}}},
        {"--id3v2: album, the frames current, then a change without the option",
         {{with({"--id3v2", "-a", "-c"}, mixed)}, {with({"--id3v2"}, mixed)}, {with({"-g", "1"}, mixed)}}},
        {"clipping questions -r, yes and no", {{with({"-r", "-m", "14"}, clip), "y\nn\ny\n"}}},
        {"clipping questions -r, no and end of input", {{with({"-r", "-m", "14"}, clip), "n\n"}}},
        {"clipping questions -a, yes and no", {{with({"-a", "-m", "14"}, clip), "y\nx\nn\n"}}},
        {"clipping questions -a, end of input", {{with({"-a", "-m", "14"}, clip), ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome one = runSteps(store->path(), c.steps, "1");
        const Outcome eight = runSteps(store->path(), c.steps, "8");
        if (c.lastStatus >= 0 && !one.steps.empty()) {
            EXPECT_EQ(one.steps.back().status, c.lastStatus) << one.steps.back().out;
        }
        expectSameOutcome(one, eight);
    }
}

// At -j 2 the largest files are measured first, the small ones at the front
// of the list meanwhile or after: what is printed and written is still in
// file order, as -j 1 gives it.
TEST_F(JobsTest, TwoWorkersTakeTheLargestFirstAndTellInFileOrder) {
    const std::vector<std::string> rising{"blip.mp3",    "missing.mp3", "loud.mp3", "m.mp3",
                                          "damaged.mp3", "m48.m4a",     "s.m4a",    "j.mp3"};
    const std::vector<std::vector<Step>> cases{
        {{rising}, {with({"-r", "-c"}, rising)}},
        {{with({"--r128", "--true-peak", "-a", "-c"}, rising)}, {with({"-g", "1"}, rising)}},
    };
    for (const auto& steps : cases)
        expectSameOutcome(runSteps(store->path(), steps, "1"), runSteps(store->path(), steps, "2"));
}

// A thousand files with the process allowed 64 descriptors: -j 16 holds its
// threads and descriptors within that, and changes every file as -j 1 does.
TEST_F(JobsTest, AThousandFilesUnderALowDescriptorLimit) {
    const RunResult limit = runProgram("/bin/sh", {"-c", "ulimit -n 64 && ulimit -n"});
    if (limit.out != "64\n") GTEST_SKIP() << "the open-file limit cannot be lowered here";
    TempDir src;
    Mp3Spec shortMp3;
    shortMp3.seconds = 0.1;
    makeMp3(src.path(), "a.mp3", shortMp3);
    M4aSpec shortM4a;
    shortM4a.seconds = 0.1;
    makeM4a(src.path(), "b", shortM4a);
    std::vector<std::string> names;
    for (int k = 0; k < 1000; ++k) {
        std::string name = std::to_string(k);
        name += k % 2 ? ".m4a" : ".mp3";
        names.push_back("f" + name);
    }
    const auto runAt = [&](const char* jobs) {
        TempDir work;
        for (size_t k = 0; k < names.size(); ++k) copyOf(src.file(k % 2 ? "b.m4a" : "a.mp3"), work.file(names[k]));
        std::vector<std::string> a{"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", quelmorPath(), "-j", jobs, "-r", "-c"};
        a.insert(a.end(), names.begin(), names.end());
        Outcome o;
        o.steps.push_back(runProgram("/bin/sh", a, {}, work.path()));
        for (const std::string& name : work.entries()) o.files.emplace_back(name, maskedMp4Times(bytesOf(work.file(name))));
        return o;
    };
    const Outcome one = runAt("1");
    const Outcome sixteen = runAt("16");
    EXPECT_EQ(one.steps[0].status, 0) << one.steps[0].err;
    EXPECT_EQ(one.steps[0].out.find("Can't open"), std::string::npos);
    EXPECT_EQ(sixteen.steps[0].out, one.steps[0].out);
    EXPECT_EQ(sixteen.steps[0].err, one.steps[0].err);
    EXPECT_EQ(sixteen.steps[0].status, one.steps[0].status);
    ASSERT_EQ(sixteen.files.size(), one.files.size());
    for (size_t f = 0; f < one.files.size(); ++f)
        EXPECT_TRUE(sixteen.files[f].second == one.files[f].second) << one.files[f].first << " differs";
}

// Starts quelmor with `args` in `workdir`, its output thrown away.
pid_t startQuelmor(const std::vector<std::string>& args, const std::string& workdir) {
    std::vector<std::string> words{quelmorPath()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || chdir(workdir.c_str()) != 0) _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
}

TEST_F(JobsTest, SigtermLeavesEveryFileWholeAndConsistentWithItsRecord) {
    const char* const mp3s[] = {"j.mp3", "m.mp3", "loud.mp3"};
    const char* const m4as[] = {"s.m4a", "m48.m4a"};
    std::vector<std::string> names, sources;
    for (int k = 0; k < 20; ++k) {
        const bool mp4 = k % 2 == 1;
        sources.push_back(store->file(mp4 ? m4as[(k / 2) % 2] : mp3s[(k / 2) % 3]));
        std::string name = std::to_string(k);
        name += mp4 ? ".m4a" : ".mp3";
        names.push_back("f" + name);
    }
    std::vector<std::string> run{"-j", "8", "-r", "-c"};
    run.insert(run.end(), names.begin(), names.end());
    std::map<std::string, std::vector<float>> audio;  // by source
    for (const std::string& src : sources)
        if (src.ends_with(".m4a") && !audio.count(src)) audio[src] = decode(src);

    // How long a whole run takes here, to spread the signals over it.
    std::chrono::microseconds whole{0};
    {
        TempDir dir;
        for (size_t k = 0; k < names.size(); ++k) copyOf(sources[k], dir.file(names[k]));
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(runQuelmor(run, {}, dir.path()).status, 0);
        whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    }
    std::mt19937 random(17);
    int stopped = 0;  // runs the signal ended (the others had finished)
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        TempDir dir;
        for (size_t k = 0; k < names.size(); ++k) copyOf(sources[k], dir.file(names[k]));
        const pid_t pid = startQuelmor(run, dir.path());
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (uint64_t(whole.count()) + 1)));
        kill(pid, SIGTERM);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        if (WIFSIGNALED(st)) ++stopped;
        EXPECT_TRUE(tempFiles(dir.path()).empty());
        // The next run takes back what the stopped one left behind; the
        // undo then gives back every file's original audio.
        std::vector<std::string> undo{"-j", "1", "-u"}, clear{"-j", "1", "-s", "d"};
        undo.insert(undo.end(), names.begin(), names.end());
        clear.insert(clear.end(), names.begin(), names.end());
        const RunResult u = runQuelmor(undo, {}, dir.path());
        EXPECT_EQ(u.status, 0) << u.out << u.err;
        const RunResult c = runQuelmor(clear, {}, dir.path());
        EXPECT_EQ(c.status, 0) << c.out << c.err;
        for (size_t k = 0; k < names.size(); ++k) {
            SCOPED_TRACE(names[k]);
            if (sources[k].ends_with(".mp3"))
                EXPECT_TRUE(bytesOf(dir.file(names[k])) == bytesOf(sources[k]));
            else
                EXPECT_TRUE(decode(dir.file(names[k])) == audio[sources[k]]);
        }
    }
    std::printf("[ sigterm  ] %d of 20 runs ended by the signal\n", stopped);
}

}  // namespace
