// Changes killed at every point where they touch the file system. For each
// kind of change the uninterrupted run makes the reference result; then the
// change is run again and again on fresh copies, each time killed with
// SIGKILL on entry to another system call: every file-changing call (the
// state on disk only moves at those, so together they cover every state a
// kill can leave) and calls spread evenly over the rest of the run. After
// each kill the next run (`-s c`, which changes nothing itself) names the
// files; then each file must be byte for byte as before the change or as
// the uninterrupted change made it, audio and record together, and the
// folder must hold exactly the names it held before. An album is whole
// after the next run, which names only its last file: every file changed,
// or every file as before (a file whose album change was taken back keeps
// the record the change wrote, its undo values back at none).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "crash/crash_util.h"

namespace {

using namespace crashtest;

enum class Format { Mp3, M4a, Adts };

struct Mode {
    const char* name;
    Format format;
    int files;                        // 1, or more for an album
    bool tagged;                      // ID3v2 and ID3v1 tags; title, artist and cover art in an MP4 file
    std::vector<std::string> before;  // an uninterrupted change made first (its result is the fixture)
    std::vector<std::string> args;    // the change under test; the file names follow
    bool nextFromElsewhere = false;   // the run after a kill starts in another folder, naming full paths
    bool mp4() const { return format == Format::M4a; }
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

const Mode kModes[] = {
    {"mp3_in_place", Format::Mp3, 1, false, {}, {"-g", "2"}},
    {"mp3_temp_copy", Format::Mp3, 1, false, {}, {"-t", "-g", "2"}},
    {"m4a", Format::M4a, 1, false, {}, {"-g", "2"}},
    {"mp3_track_gain", Format::Mp3, 1, false, {}, {"-r", "-c"}},
    {"mp3_undo", Format::Mp3, 1, false, {"-g", "2"}, {"-u"}},
    {"mp3_album", Format::Mp3, 2, false, {}, {"-a", "-c"}},
    {"mp3_album_four", Format::Mp3, 4, false, {}, {"-a", "-c"}},
    {"mp3_id3_tags", Format::Mp3, 1, true, {}, {"-r", "-c"}},
    {"m4a_tagged_track_gain", Format::M4a, 1, true, {}, {"-r", "-c"}},
    {"adts_track_gain", Format::Adts, 1, false, {}, {"-r", "-c"}},
    {"adts_temp_copy", Format::Adts, 1, false, {}, {"-t", "-g", "2"}},
    {"adts_undo", Format::Adts, 1, false, {"-g", "2"}, {"-u"}},
    // The ReplayGain frames in the ID3v2 tag: in its padding, in a tag that
    // must be made through a copy, with a change and with the record alone.
    {"mp3_id3v2_in_place", Format::Mp3, 1, true, {}, {"--id3v2", "-r", "-c"}},
    {"mp3_id3v2_rewrite", Format::Mp3, 1, false, {}, {"--id3v2", "-r", "-c"}},
    {"mp3_id3v2_record_only", Format::Mp3, 1, false, {}, {"--id3v2"}},
    // The journal's names and the copy it names are the file's folder's,
    // whatever folder the run that finds them started in.
    {"mp3_in_place_from_elsewhere", Format::Mp3, 1, false, {}, {"-g", "2"}, true},
    {"mp3_temp_copy_from_elsewhere", Format::Mp3, 1, false, {}, {"-t", "-g", "2"}, true},
    {"m4a_from_elsewhere", Format::M4a, 1, false, {}, {"-g", "2"}, true},
};

constexpr int kMinKills = 100;
constexpr int kMinSpread = 40;      // kills at calls spread over the run, besides the file-changing ones
constexpr int kFailuresShown = 8;   // failures described one by one
constexpr int kChangePoints = 6;    // kill points of a change whose taking back is killed in turn
constexpr size_t kRangeWrites = 6;  // of the writes that take a change back, the ones killed

class Crash : public ::testing::TestWithParam<Mode> {
protected:
    // Makes the fixture, the reference result and the count of one traced
    // run; `ready` tells whether all went well (ptrace permitted included).
    void SetUp() override {
        const Mode& m = GetParam();
        // Short files, the later ones of an album quieter.
        const std::string fixDir = root.file("fixture");
        fs::create_directories(fixDir);
        for (int i = 0; i < m.files; ++i) {
            std::string made;
            if (m.format == Format::Adts) {
                made = fixDir + "/a.aac";
                const RunResult r =
                    runProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=1", "-ac", "1",
                                          "-c:a", "aac", "-b:a", "64k", "-f", "adts", made});
                ASSERT_EQ(r.status, 0) << r.err;
            } else if (m.mp4()) {
                aactest::M4aSpec s;
                s.seconds = 1.0;
                s.tagged = m.tagged;
                made = aactest::makeM4a(fixDir, "a", s);
            } else {
                Mp3Spec s;
                s.seconds = 1.0;
                s.amplitude = i == 0 ? 0.3 : 0.12 - 0.02 * i;
                s.id3v1 = s.id3v2 = m.tagged;
                made = makeMp3(fixDir, std::string(1, char('a' + i)) + ".mp3", s);
            }
            ASSERT_FALSE(made.empty());
            names.push_back(fs::path(made).filename().string());
        }
        args = m.args;
        args.insert(args.end(), names.begin(), names.end());
        // Any one file of an album leads the next run to the whole album.
        if (m.files > 1)
            check.push_back(names.back());
        else
            check.insert(check.end(), names.begin(), names.end());
        if (!m.before.empty()) {
            std::vector<std::string> first = m.before;
            first.insert(first.end(), names.begin(), names.end());
            const RunResult r = runQuelmor(first, {}, fixDir);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        fixtureNames = names;
        std::sort(fixtureNames.begin(), fixtureNames.end());
        for (const auto& n : names) {
            fixture.push_back(fixDir + "/" + n);
            original.push_back(comparable(fixture.back(), m.mp4()));
        }

        // The reference: the change run to its end.
        const std::string refDir = root.file("reference");
        freshCopies(refDir, fixture);
        const RunResult ref = runQuelmor(args, {}, refDir);
        ASSERT_EQ(ref.status, 0) << ref.err;
        ASSERT_EQ(namesIn(refDir), fixtureNames);
        for (size_t i = 0; i < names.size(); ++i) {
            changed.push_back(comparable(refDir + "/" + names[i], m.mp4()));
            ASSERT_NE(changed[i], original[i]) << names[i] << ": the change changes nothing";
        }

        // One traced run: how many calls, and which of them change files.
        const std::string countDir = root.file("count");
        freshCopies(countDir, fixture);
        count = traceQuelmor(args, countDir, 0, false, true);
        if (!count.noPtrace.empty()) GTEST_SKIP() << "ptrace is not permitted here: " << count.noPtrace;
        ASSERT_EQ(count.status, 0) << count.err;
        ASSERT_GT(count.changing, 0);
        for (size_t i = 0; i < names.size(); ++i)
            ASSERT_EQ(comparable(countDir + "/" + names[i], m.mp4()), changed[i]) << "a traced run changes differently";
        ready = true;
    }

    enum class Verdict { AsBefore, Changed, Damaged };

    // How the files in `dir` are after the runs: each as before or as the
    // reference, and no other names beside them. `problems` says what is wrong.
    Verdict judge(const std::string& dir, std::vector<std::string>& problems) const {
        int before = 0, done = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            const Bytes now = comparable(dir + "/" + names[i], GetParam().mp4());
            if (now == original[i] || takenBack(dir + "/" + names[i], now, original[i])) {
                ++before;
            } else if (now == changed[i]) {
                ++done;
            } else {
                problems.push_back(names[i] + " is neither as before (" + firstDifference(now, original[i]) +
                                   ") nor fully changed (" + firstDifference(now, changed[i]) + ")");
            }
        }
        const std::vector<std::string> left = namesIn(dir);
        if (left != fixtureNames) problems.push_back("the folder holds: " + joined(left));
        if (!problems.empty()) return Verdict::Damaged;
        if (before == int(names.size())) return Verdict::AsBefore;
        if (done == int(names.size())) return Verdict::Changed;
        // An album cut between its files: each file whole, the album not.
        problems.push_back("the album is apart: " + std::to_string(done) + " of " + std::to_string(names.size()) +
                           " files changed");
        return Verdict::Damaged;
    }

    // An untagged MP3 file of an album whose change was taken back: its
    // audio as before, followed by the record, which undoes nothing.
    bool takenBack(const std::string& path, const Bytes& now, const Bytes& before) const {
        const Mode& m = GetParam();
        if (m.files < 2 || m.format != Format::Mp3 || m.tagged || now.size() <= before.size()) return false;
        return std::equal(before.begin(), before.end(), now.begin()) && undoRecord(path, false) == "0,0";
    }

    // Runs `quelmor -s c` on the files in `dir`, which must then be whole;
    // from another folder, by their full names, where the mode says so.
    RunResult nextRun(const std::string& dir, std::vector<std::string>& problems) const {
        std::vector<std::string> words = check;
        std::string from = dir;
        if (GetParam().nextFromElsewhere) {
            from = root.file("elsewhere");
            fs::create_directories(from);
            for (size_t i = 2; i < words.size(); ++i) words[i] = fs::absolute(dir + "/" + words[i]).string();
        }
        const RunResult next = runQuelmor(words, {}, from);
        if (next.status != 0)
            problems.push_back("the next run exited " + std::to_string(next.status) + ": " + next.err);
        if (from != dir && !namesIn(from).empty())
            problems.push_back("the folder the next run started in holds: " + joined(namesIn(from)));
        return next;
    }

    static std::string where(const Traced& t, long long at, bool changingOnly) {
        return (changingOnly ? "file-changing call " : "call ") + std::to_string(at) + " (" +
               (t.killed.empty() ? "not reached" : t.killed) + ")";
    }

    ScratchDir root;
    std::vector<std::string> names, fixtureNames, fixture, args, check{"-s", "c"};
    std::vector<Bytes> original, changed;
    Traced count;
    bool ready = false;
};

TEST_P(Crash, EveryKillLeavesTheFileAsBeforeOrFullyChanged) {
    ASSERT_TRUE(ready);
    const Mode& m = GetParam();

    // The kill points: every file-changing call, and the others spread evenly
    // (the last call of all included, after which the change is complete).
    struct Point {
        long long at;
        bool changingOnly;
    };
    std::vector<Point> points;
    for (long long j = 1; j <= count.changing; ++j) points.push_back({j, true});
    const std::set<long long> changingCalls(count.changeAt.begin(), count.changeAt.end());
    std::vector<long long> rest;
    for (long long at = 1; at <= count.syscalls; ++at)
        if (!changingCalls.count(at)) rest.push_back(at);
    const size_t spread = std::min(rest.size(), size_t(std::max<long long>(kMinSpread, kMinKills - count.changing)));
    std::set<long long> others;
    for (size_t k = 0; k < spread; ++k) others.insert(rest[spread == 1 ? 0 : k * (rest.size() - 1) / (spread - 1)]);
    for (long long at : others) points.push_back({at, false});

    int asBefore = 0, fullyChanged = 0, failures = 0, notReached = 0, rolledBack = 0;
    int damaged = 0, namesLeft = 0;  // failures with a file neither as before nor changed; with names left
    const std::string killDir = root.file("kill");
    for (const Point& p : points) {
        freshCopies(killDir, fixture);
        const Traced t = traceQuelmor(args, killDir, p.at, p.changingOnly);
        std::vector<std::string> problems;
        if (t.killed.empty()) {
            ++notReached;  // the run ended first: it must then have completed
            if (t.status != 0) problems.push_back("the run was not killed but exited " + std::to_string(t.status));
        }
        const RunResult next = nextRun(killDir, problems);
        if (next.err.find("taken back") != std::string::npos) ++rolledBack;
        switch (judge(killDir, problems)) {
        case Verdict::AsBefore:
            ++asBefore;
            break;
        case Verdict::Changed:
            ++fullyChanged;
            break;
        case Verdict::Damaged:
            for (const auto& s : problems) {
                damaged += s.find(" is neither ") != std::string::npos;
                namesLeft += s.rfind("the folder holds", 0) == 0;
            }
            if (++failures <= kFailuresShown) {
                std::string text;
                for (const auto& s : problems) text += "\n  " + s;
                ADD_FAILURE() << m.name << ": killed at " << where(t, p.at, p.changingOnly) << ":" << text;
            }
            break;
        }
    }

    const int kills = static_cast<int>(points.size());
    EXPECT_GE(kills, kMinKills);
    EXPECT_EQ(failures, 0) << m.name << ": " << failures << " of " << kills << " kills left a damaged file or names";
    RecordProperty("kills", kills);
    RecordProperty("as_before", asBefore);
    RecordProperty("fully_changed", fullyChanged);
    RecordProperty("failures", failures);
    RecordProperty("damaged_files", damaged);
    RecordProperty("names_left", namesLeft);
    std::printf(
        "[ crash    ] %s: %d kills (%lld file-changing calls of %lld), %d as before, %d fully changed, "
        "%d failures (%d damaged files, %d with names left); "
        "%d taken back by the next run, %d ran to the end\n",
        m.name, kills, count.changing, count.syscalls, asBefore, fullyChanged, failures, damaged, namesLeft, rolledBack,
        notReached);
    std::fflush(stdout);
}

// The run after a kill may itself be killed while it takes the change back:
// the run after that finishes the job. A few kill points of the change, each
// followed by kills of the next run at every call where it changes files.
// Failures and signals the run itself sees: each file-changing call made to
// fail (EIO and ENOSPC in turn, as a failing device or a full disk would),
// and SIGTERM sent at each. The run must clean up after itself, with no next
// run: the files as before or fully changed, nothing beside them, and a
// status of 0 only when the change is whole. (A journal that could not be
// applied at once is left for the next run, and said so.)
TEST_P(Crash, EveryFailureOrSignalIsCleanedUpByTheRunItself) {
    ASSERT_TRUE(ready);
    const Mode& m = GetParam();
    const std::string dir = root.file("fault");
    int injected = 0, reportedOk = 0, refused = 0, signalled = 0, leftForNext = 0, failures = 0;
    for (long long j = 1; j <= count.changing; ++j) {
        for (const bool signal : {false, true}) {
            freshCopies(dir, fixture);
            const std::string errnoText = std::to_string(j % 2 ? EIO : ENOSPC);
            const Traced t = traceQuelmor(args, dir, j, true, false,
                                          signal ? std::vector<std::string>{"--signal", std::to_string(j), "15"}
                                                 : std::vector<std::string>{"--fail", std::to_string(j), errnoText});
            if (!t.noPtrace.empty()) GTEST_SKIP() << t.noPtrace;
            std::vector<std::string> problems;
            if (t.out.find("the next run that names") != std::string::npos ||
                t.err.find("the next run that names") != std::string::npos) {
                ++leftForNext;
                nextRun(dir, problems);
            }
            // A copy that could not take the file's name is kept for the
            // user, as the message says, and must hold the whole change.
            for (const std::string& text : {t.out, t.err}) {
                for (const char* lead : {"you will need to re-name ", "Your output file is named "}) {
                    const size_t at = text.find(lead);
                    if (at == std::string::npos) continue;
                    std::string copy = text.substr(at + std::strlen(lead));
                    copy = copy.substr(0, copy.find_first_of(" \n"));
                    const std::string kept = dir + "/" + fs::path(copy).filename().string();
                    if (names.size() == 1 && comparable(kept, m.mp4()) != changed[0])
                        problems.push_back("the copy kept for the user is not the whole change");
                    std::error_code ec;
                    fs::remove(kept, ec);
                }
            }
            const Verdict v = judge(dir, problems);
            if (signal) {
                ++signalled;
                if (t.status != 128 + 15 && t.status != 0) problems.push_back("exit " + std::to_string(t.status));
            } else {
                ++injected;
                (t.status == 0 ? reportedOk : refused) += 1;
                if (t.status == 0 && v != Verdict::Changed) problems.push_back("success reported for a change not made");
            }
            if (problems.empty()) continue;
            if (++failures <= kFailuresShown) {
                std::string text;
                for (const auto& p : problems) text += "\n  " + p;
                ADD_FAILURE() << m.name << ": " << (signal ? "SIGTERM at " : "failure of ") << t.killed << ":" << text
                              << "\n" << t.out << t.err;
            }
        }
    }
    EXPECT_EQ(failures, 0);
    RecordProperty("failures_injected", injected);
    RecordProperty("signals_sent", signalled);
    std::printf("[ faults   ] %s: %d failed calls (%d runs still succeeded, %d reported the failure), %d SIGTERMs, "
                "%d journals left for the next run, %d failures\n",
                m.name, injected, reportedOk, refused, signalled, leftForNext, failures);
    std::fflush(stdout);
}

TEST_P(Crash, AKilledTakingBackIsFinishedByTheRunAfter) {
    ASSERT_TRUE(ready);
    const Mode& m = GetParam();
    int kills = 0, failures = 0, recoveries = 0;
    const std::string countDir = root.file("recount"), killDir = root.file("kill");
    for (long long j = 1; j <= count.changing; j += std::max<long long>(1, count.changing / kChangePoints)) {
        // The state the cut leaves, made anew for every run that meets it:
        // a journal belongs to its file's inode, which a copy would not keep.
        auto cutInto = [&](const std::string& dir) {
            freshCopies(dir, fixture);
            return traceQuelmor(args, dir, j, true);
        };
        const Traced cut = cutInto(countDir);
        if (cut.killed.empty()) continue;
        // What the next run does to this state, call by call.
        const Traced next = traceQuelmor(check, countDir, 0, false, true);
        if (next.changing == 0) continue;  // nothing to take back
        ++recoveries;
        // Its every call but the writes of saved ranges, which are all alike:
        // of those the first, the last and a few between.
        std::vector<long long> writes, points;
        for (size_t c = 0; c < next.changes.size(); ++c) {
            const bool write = next.changes[c].find("write") != std::string::npos;
            (write ? writes : points).push_back(static_cast<long long>(c) + 1);
        }
        const size_t spread = std::min(writes.size(), kRangeWrites);
        for (size_t k = 0; k < spread; ++k)
            points.push_back(writes[spread == 1 ? 0 : k * (writes.size() - 1) / (spread - 1)]);
        for (long long r : points) {
            if (cutInto(killDir).killed.empty()) continue;
            const Traced t = traceQuelmor(check, killDir, r, true);
            std::vector<std::string> problems;
            nextRun(killDir, problems);
            ++kills;
            if (judge(killDir, problems) == Verdict::Damaged && ++failures <= kFailuresShown) {
                std::string text;
                for (const auto& s : problems) text += "\n  " + s;
                ADD_FAILURE() << m.name << ": the change killed at " << where(cut, j, true) << ", the next run at "
                              << where(t, r, true) << ":" << text;
            }
        }
    }
    EXPECT_EQ(failures, 0) << m.name << ": " << failures << " of " << kills << " kills left a damaged file or names";
    RecordProperty("kills", kills);
    RecordProperty("failures", failures);
    std::printf(
        "[ crash    ] %s: %d kills of the next run over %d interrupted changes it had to take back, "
        "%d failures\n",
        m.name, kills, recoveries, failures);
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Modes, Crash, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
