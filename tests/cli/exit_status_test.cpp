// The exit status of runs that name a file which cannot be processed: every
// command form ends with status 1 when a named file could not be opened or
// held no audio to measure or change, keeps its messages, and still
// processes the good file named after the bad one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/driver_fixtures.h"
#include "cli/fault_run.h"

using namespace driver_test;

namespace {

// How a bad input fails: it cannot be opened at all, or it opens and holds
// no MP3 frame (zero bytes), or it opens and holds nothing.
enum class Bad { Unopenable, NoFrames, Empty };

struct BadInput {
    const char* name;
    Bad kind;
};

// A command form, the output it gives for the bad file (name substituted
// for %s), and the check that the good file named after it was processed.
struct Form {
    const char* label;
    std::vector<std::string> args;
    ApeItems goodItems;  // stored in the good file before the run
    // Status and start of standard output for each kind of bad input.
    std::function<int(Bad)> status;
    std::function<std::string(Bad, const std::string& bad)> out;
    std::string errStart;  // start of standard error (%s: the bad name)
    std::function<void(const RunResult&, const std::string& good)> goodProcessed;
};

std::string fill(const std::string& format, const std::string& name) {
    std::string s = format;
    for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, name);
    return s;
}

const std::string kAnalysisHeader = "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\n";

// The analysis path: the name line (not with -o), then its message.
std::string analysisOut(Bad kind, const std::string& bad, bool rows) {
    std::string s = rows ? kAnalysisHeader : bad + "\n";
    if (kind == Bad::Unopenable) s += fill("Can't open %s for reading\n", bad);
    if (kind == Bad::NoFrames) s += fill("Can't find any valid MP3 frames in file %s\n", bad);
    if (kind == Bad::Empty) s += bad + " is empty: there is no audio in it to measure\n";
    return s + (rows ? "good.mp3\t" : "good.mp3\n");
}

void expectMeasured(const RunResult&, const std::string& good) {
    EXPECT_FALSE(apeValue(readApeItems(good), "REPLAYGAIN_TRACK_PEAK").empty()) << "good.mp3 was not measured";
}

void expectReported(const RunResult& r, const std::string&) {
    EXPECT_NE(r.out.find("good.mp3\nRecommended \"Track\" dB change: "), std::string::npos) << r.out;
}

std::function<void(const RunResult&, const std::string&)> expectUndo(const std::string& undo) {
    return [undo](const RunResult&, const std::string& good) {
        EXPECT_EQ(apeValue(readApeItems(good), "TAVRICK_UNDO"), undo) << "good.mp3 was not changed";
    };
}

void expectChanged(const RunResult&, const std::string& good) {
    EXPECT_FALSE(apeValue(readApeItems(good), "TAVRICK_UNDO").empty()) << "good.mp3 was not changed";
}

std::vector<Form> forms() {
    const auto always1 = [](Bad) { return 1; };
    // The stored-result modes read no audio: only a file they cannot open fails.
    const auto ifUnopenable = [](Bad k) { return k == Bad::Unopenable ? 1 : 0; };
    const auto analysis = [](bool rows) {
        return [rows](Bad k, const std::string& bad) { return analysisOut(k, bad, rows); };
    };
    const ApeItems stored = trackItems(Stored{});
    std::vector<Form> f;
    f.push_back({"analysis", {"-q"}, {}, always1, analysis(false), "", expectMeasured});
    f.push_back({"-o", {"-q", "-o"}, {}, always1, analysis(true), "", expectMeasured});
    f.push_back({"-x", {"-q", "-x"}, {}, always1, analysis(false), "", expectMeasured});
    f.push_back({"-s r", {"-q", "-s", "r"}, {}, always1, analysis(false), "", expectMeasured});
    f.push_back({"-s s", {"-q", "-s", "s"}, {}, always1, analysis(false), "", expectReported});
    f.push_back({"-r", {"-q", "-r", "-c"}, {}, always1, analysis(false), "", expectChanged});
    f.push_back({"-a", {"-q", "-a", "-c"}, {}, always1, analysis(false), "", expectChanged});
    f.push_back({"-o -a", {"-q", "-o", "-a", "-c"}, {}, always1, analysis(true), "", expectChanged});
    f.push_back({"-g",
                 {"-q", "-g", "1"},
                 {},
                 always1,
                 [](Bad k, const std::string& bad) {
                     return k == Bad::Unopenable ? fill("\nCan't open %s for modifying\n", bad)
                                                 : fill("Can't find any valid MP3 frames in file %s\n", bad);
                 },
                 "",
                 expectUndo("-001,-001,N")});
    f.push_back({"-s c",
                 {"-q", "-s", "c"},
                 stored,
                 ifUnopenable,
                 [](Bad, const std::string& bad) { return bad + "\n\ngood.mp3\nRecommended \"Track\" dB change: -3.76"; },
                 "",
                 expectReported});
    f.push_back({"-s d",
                 {"-q", "-s", "d"},
                 stored,
                 ifUnopenable,
                 [](Bad, const std::string&) { return std::string(); },
                 "",
                 [](const RunResult&, const std::string& good) {
                     EXPECT_EQ(readApeItems(good), ApeItems{}) << "the stored record of good.mp3 was not deleted";
                 }});
    // Not quiet: the undo notices on standard error are part of the output.
    f.push_back({"-u",
                 {"-u"},
                 {{"TAVRICK_UNDO", "+001,+001,N"}},
                 ifUnopenable,
                 [](Bad, const std::string&) { return std::string(); },
                 "No undo information in %s\nUndoing tavrick changes (1,1) to good.mp3...\n",
                 expectUndo("+000,+000,N")});
    f.push_back({"-o -u",
                 {"-q", "-o", "-u"},
                 {{"TAVRICK_UNDO", "+001,+001,N"}},
                 ifUnopenable,
                 [](Bad, const std::string& bad) {
                     return "File\tleft global_gain change\tright global_gain change\n" + bad +
                            "\t0\t0\ngood.mp3\t1\t1\n";
                 },
                 "",
                 expectUndo("+000,+000,N")});
    return f;
}

TEST(ExitStatus, BadFileBesideAGoodOne) {
    TempDir dir;
    const std::string made = shortMp3(dir, "made.mp3", 0.05);
    ASSERT_FALSE(made.empty());
    const std::vector<unsigned char> goodBytes = readFileBytes(made);
    ASSERT_EQ(mkfifo(dir.file("fifo.mp3").c_str(), 0644), 0);
    ASSERT_EQ(symlink("nowhere.mp3", dir.file("dangling.mp3").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("dir.mp3").c_str(), 0755), 0);
    ASSERT_TRUE(writeFileBytes(dir.file("z.mp3"), std::vector<unsigned char>(5000, 0)));
    ASSERT_TRUE(writeFileBytes(dir.file("empty.mp3"), {}));
    const BadInput inputs[] = {
        {"missing.mp3", Bad::Unopenable}, {"fifo.mp3", Bad::Unopenable}, {"dangling.mp3", Bad::Unopenable},
        {"dir.mp3", Bad::Unopenable},     {"z.mp3", Bad::NoFrames},      {"empty.mp3", Bad::Empty},
    };
    const std::string good = dir.file("good.mp3");
    for (const Form& form : forms()) {
        for (const BadInput& in : inputs) {
            SCOPED_TRACE(std::string(form.label) + " " + in.name);
            ASSERT_TRUE(writeFileBytes(good, goodBytes));
            if (!form.goodItems.empty()) {
                ASSERT_TRUE(writeApeItems(good, form.goodItems));
            }
            std::vector<std::string> args = form.args;
            args.push_back(in.name);
            args.push_back("good.mp3");
            const RunResult r = fault_run::runLimited(args, dir.path(), {.seconds = 20});
            ASSERT_NE(r.status, fault_run::kHung) << "quelmor hung";
            EXPECT_EQ(r.status, form.status(in.kind)) << r.out << r.err;
            const std::string out = form.out(in.kind, in.name);
            if (out.empty()) {
                EXPECT_EQ(r.out, "");
            } else {
                EXPECT_EQ(r.out.substr(0, out.size()), out);
            }
            // The paths that read only the stored record name a file they
            // cannot open on standard error, before their own notices.
            const bool recordOnly = form.label == std::string("-s c") || form.label == std::string("-s d") ||
                                    form.label == std::string("-u") || form.label == std::string("-o -u");
            std::string err = fill(form.errStart, in.name);
            if (recordOnly && in.kind == Bad::Unopenable) err = fill("Can't open %s for reading\n", in.name) + err;
            if (err.empty()) {
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.err.substr(0, err.size()), err);
            }
            form.goodProcessed(r, good);
        }
    }
    // Nothing was made of the bad inputs: the zero-filled and the empty file are as they were.
    EXPECT_EQ(readFileBytes(dir.file("z.mp3")), std::vector<unsigned char>(5000, 0));
    EXPECT_TRUE(readFileBytes(dir.file("empty.mp3")).empty());
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"dangling.mp3", "dir.mp3", "empty.mp3", "fifo.mp3", "good.mp3", "made.mp3",
                                        "z.mp3"}));
}

// Runs that find nothing to change or to undo keep status 0.
TEST(ExitStatus, NothingToDoIsNoError) {
    TempDir dir;
    ASSERT_FALSE(shortMp3(dir, "a.mp3", 0.05).empty());
    struct Step {
        std::vector<std::string> args;
        const char* out;  // a part of standard output
        const char* err;  // all of standard error
    } steps[] = {
        {{"-q", "-r", "-c", "a.mp3"}, "Applying mp3 gain change of ", ""},
        {{"-q", "-r", "-c", "a.mp3"}, "No changes to a.mp3 are necessary\n", ""},
        {{"-q", "-a", "-c", "a.mp3"}, "No changes to a.mp3 are necessary\n", ""},
        {{"-q", "-u", "a.mp3"}, "", ""},
        {{"-u", "a.mp3"}, "", "No changes to undo in a.mp3\n"},
        {{"-q", "-s", "d", "a.mp3"}, "", ""},
        {{"-u", "a.mp3"}, "", "No undo information in a.mp3\n"},
        {{"-q", "-s", "c", "a.mp3"}, "a.mp3\n\n", ""},
    };
    for (const Step& st : steps) {
        const RunResult r = runQuelmor(st.args, "", dir.path());
        SCOPED_TRACE(r.out + r.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(st.out), std::string::npos);
        EXPECT_EQ(r.err, st.err);
    }
}

}  // namespace
