// Construction with the places as parameters, the level bits, the log record and the
// standard-output line, and log files that other local users could have planted.
#include "StdoutCapture.h"
#include "TraceTestSupport.h"
#include "tracing/VMCTraceInternals.h"

#include <regex>
#include <sys/time.h>
#include <thread>

using namespace tracetest;
using testsupport::StdoutCapture;

namespace {

// Trace calls made during static initialisation, before `trace` is constructed: the priority
// puts this object ahead of every object of default priority, `trace` among them.
struct BeforeConstruction {
    // Members initialise in declaration order, so the application name is looked at before the
    // early call below. An empty name is what static storage holds until the trace is constructed.
    bool traceWasConstructed = VMCTraceInternals::m_szAppName[0] != '\0';
    // Must stay declared before `result`: that member's lambda overwrites this value, and with the
    // order swapped the -1 would be written afterwards and wipe out the recorded errno.
    int errnoAfter = -1;
    // The lambda runs the call as part of static initialisation and copies errno at once, before
    // other start-up code can change it. The tests can only look at the stored values later.
    bool result = [this] {
        errno = EXDEV;
        const bool r = VMCTrace::Out("%s %s\n", "BeforeConstruction:", "early");
        errnoAfter = errno;
        return r;
    }();
};
const BeforeConstruction g_beforeConstruction __attribute__((init_priority(200)));

// The global's state as the test program's load left it, before any test resets it.
std::string g_appNameAtStart;
// An environment's SetUp runs after static initialisation but before the first test, the one
// moment when the constructed global can be seen untouched. The TraceTest fixture resets it around
// each test, so reading the name inside a test would depend on test order.
class LoadState : public ::testing::Environment {
public:
    void SetUp() override { g_appNameAtStart = VMCTraceInternals::m_szAppName; }
};
::testing::Environment *const g_loadState = ::testing::AddGlobalTestEnvironment(new LoadState);

// The first check is an ASSERT because the other two mean nothing if the trace was already
// constructed when the early call was made.
TEST(TraceLoad, OutBeforeConstructionDoesNothing) {
    ASSERT_FALSE(g_beforeConstruction.traceWasConstructed);
    EXPECT_FALSE(g_beforeConstruction.result);
    EXPECT_EQ(g_beforeConstruction.errnoAfter, EXDEV);
}

TEST(TraceLoad, GlobalTraceIsConstructedWithTheApplicationName) {
    EXPECT_EQ(g_appNameAtStart, "qvelKVMIO");
}

// Holds eight capture groups: 1 to 3 the date, 4 to 6 the time, 7 the milliseconds and 8 the
// thread number. Patterns appended to it start at group 9, so adding or removing a group here
// shifts the indices m[8] and m[9] used below.
const std::string kRecordPrefix = R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})_(\d{3}) TID\[(\d+)\]:)";

// Puts a backslash before each regex metacharacter so that the text matches literally. In the
// replacement, $& stands for the matched character: "a.b" becomes "a\.b".
std::string escape(const std::string &text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// This is the kernel's thread id, not the pthread_t value; the number in TID[...] is compared with
// it.
unsigned long myThreadNumber() {
    return static_cast<unsigned long>(gettid());
}

// The message must bring its own newline, since none is added here. Unlike a log record, this line
// has no time stamp and has two colons and a space after the thread number.
std::string stdoutLine(unsigned long thread, const std::string &message) {
    return "(qvelKVMIO) TID[" + std::to_string(thread) + "]:: " + message;
}

// A tmp/ and a cwd/ folder stand for /tmp and the working directory.
class TraceTest : public ::testing::Test {
protected:
    // The paths are built from m_dir, and m_tmp and m_cwd feed the ones after them, so the
    // declaration order of the members matters. The folders themselves are made later, by
    // clearPlaces.
    TraceTest()
        : m_tmp(m_dir / "tmp"), m_cwd(m_dir / "cwd"), m_firstConfig(m_tmp + "/qveldebug.cfg"),
          m_secondConfig(m_cwd + "/qveldebug.cfg"), m_tmpLog(m_tmp + "/qvelKVMIO.log"),
          m_cwdLog(m_cwd + "/qvelKVMIO.log") {}

    void SetUp() override {
        VMCTraceInternals::reset();
        clearPlaces();
    }
    void TearDown() override { VMCTraceInternals::reset(); }

    // Returns the trace and both folders to the state of a fresh test. Tests that loop over a
    // table call it for each row, because SetUp runs once per test and a log or configuration left
    // by one row would change the next.
    void clearPlaces() {
        VMCTraceInternals::reset();
        std::filesystem::remove_all(m_tmp);
        std::filesystem::remove_all(m_cwd);
        ASSERT_EQ(mkdir(m_tmp.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(m_cwd.c_str(), 0700), 0);
    }

    // Writes the configuration files that are given (null: none) and, with `cwdLogBlocked`, puts a
    // directory where the working directory's log would go.
    void plant(const char *first, const char *second, bool cwdLogBlocked) {
        // Null leaves the file absent, which is a different case from a file that exists but sets
        // level 0.
        if (first != nullptr) {
            writeFile(m_firstConfig, first);
        }
        if (second != nullptr) {
            writeFile(m_secondConfig, second);
        }
        if (cwdLogBlocked) {
            // A directory cannot be opened for writing as a file, even by root, whereas removed
            // permission bits would not stop root.
            ASSERT_EQ(mkdir(m_cwdLog.c_str(), 0700), 0);
        }
    }

    // The order of the four paths matters: first configuration, second configuration, then the log
    // folder belonging to each. Swapping the last two would send the log of the first file to the
    // working directory's place.
    void load() {
        VMCTraceInternals::configure(
            "qvelKVMIO", {m_firstConfig.c_str(), m_secondConfig.c_str(), m_tmp.c_str(), m_cwd.c_str()});
    }
    // Writes only the first configuration file, so tests using this find their log at m_tmpLog.
    // Level 0 given here would let a second file decide, if one were present.
    void loadWithLevel(int level) {
        writeFile(m_firstConfig, "qvelKVMIO=" + std::to_string(level) + "\n");
        load();
    }

    ScratchDir m_dir;
    const std::string m_tmp, m_cwd, m_firstConfig, m_secondConfig, m_tmpLog, m_cwdLog;
};

TEST_F(TraceTest, PrecedenceOfTheFilesAndTheLogPlace) {
    // Names the folder whose log path is expected in m_szLogFileName. That path is set even when
    // no log is made: with neither file present the level is 0, the name still points into Tmp,
    // and logExists is false.
    enum Where { Tmp, Cwd };
    struct Case {
        const char *what;
        const char *first;  // content of the first file, null for none
        const char *second; // content of the second file
        bool cwdLogBlocked; // a directory stands where the working directory's log would be
        int level;
        Where log;
        bool logExists;
    };
    const Case cases[] = {
        {"neither file", nullptr, nullptr, false, 0, Tmp, false},
        {"the first file wins and the second is not read", "qvelKVMIO=4\n", "qvelKVMIO=2\n", false, 4, Tmp,
         false},
        {"the first file's log goes to the first place", "qvelKVMIO=2\n", "qvelKVMIO=6\n", false, 2, Tmp,
         true},
        {"level 0 in the first file: the second file and its log place", "qvelKVMIO=0\n", "qvelKVMIO=6\n",
         false, 6, Cwd, true},
        {"the second file's log cannot be made: the first place", "qvelKVMIO=0\n", "qvelKVMIO=6\n", true, 6,
         Tmp, true},
        {"the second file without the log bit keeps the first place", nullptr, "qvelKVMIO=4\n", false, 4, Tmp,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clearPlaces();
        plant(c.first, c.second, c.cwdLogBlocked);
        // A failed ASSERT inside clearPlaces or plant returns from that helper alone, so the test
        // has to ask for the failure itself before going on with a half-prepared row.
        if (HasFatalFailure()) {
            return;
        }
        load();
        EXPECT_EQ(VMCTrace::m_nTrace, c.level);
        const std::string &log = c.log == Tmp ? m_tmpLog : m_cwdLog;
        EXPECT_STREQ(VMCTraceInternals::m_szLogFileName, log.c_str());
        EXPECT_EQ(exists(log), c.logExists);
        if (c.logExists) {
            EXPECT_EQ(readFile(log), "") << "the opening at load writes nothing";
        }
        // Matters most for the Cwd row, where it shows that no second log was made in the first
        // place. The blocked row is left out, as its /tmp log has already been checked above.
        if (c.log == Cwd || !c.cwdLogBlocked) {
            EXPECT_EQ(exists(m_tmpLog), c.log == Tmp && c.logExists);
        }
        StdoutCapture capture;
        // The return value tells whether tracing is on at all, not whether anything was written to
        // standard output; that depends on bit 4, checked on the next line.
        EXPECT_EQ(VMCTrace::Out("%s\n", "Precedence:"), c.level != 0);
        EXPECT_EQ(capture.finish().empty(), (c.level & 4) == 0);
    }
}

TEST_F(TraceTest, LevelBitsChooseTheOutputs) {
    struct Case {
        int level;
        bool toStdout;
        bool toLog;
    };
    // Levels are bit sets, not thresholds. 99 is 64+32+2+1, so it has bit 2 but not bit 4 and
    // writes to the log alone. 1 and 16 have neither bit, yet Out still returns true because the
    // level is not 0.
    for (const Case &c : {Case{1, false, false}, Case{2, false, true}, Case{4, true, false},
                          Case{6, true, true}, Case{16, false, false}, Case{99, false, true}}) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        clearPlaces();
        loadWithLevel(c.level);
        StdoutCapture capture;
        EXPECT_TRUE(VMCTrace::Out("%s bits\n", "Bits:"));
        const std::string out = capture.finish();
        EXPECT_EQ(out, c.toStdout ? stdoutLine(myThreadNumber(), "Bits: bits\n") : "");
        EXPECT_EQ(lines(readFile(m_tmpLog)).size(), c.toLog ? 1u : 0u);
        EXPECT_EQ(exists(m_tmpLog), c.toLog) << "no log file without bit 2";
    }
}

TEST_F(TraceTest, OnlyTheFirstOpeningWithBit8EmptiesTheLog) {
    struct Case {
        const char *what;
        const char *first;
        const char *second;
        bool cwdLogBlocked;
        std::string afterLoad;
    };
    // 14 is 8+4+2 and 6 is 4+2, so the first two rows differ just in bit 8. In the third row the
    // attempt at the working directory's log uses up the emptying, and the fallback keeps
    // "earlier".
    const Case cases[] = {
        {"level 14 empties at load", "qvelKVMIO=14\n", nullptr, false, ""},
        {"level 6 appends to what earlier runs left", "qvelKVMIO=6\n", nullptr, false, "earlier\n"},
        {"bit 8 with the working directory's log unusable: the /tmp log is appended to", nullptr,
         "qvelKVMIO=14\n", true, "earlier\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clearPlaces();
        writeFile(m_tmpLog, "earlier\n");
        plant(c.first, c.second, c.cwdLogBlocked);
        if (HasFatalFailure()) {
            return;
        }
        // The levels in the table all have bit 4, so the messages also go to standard output; the
        // capture keeps them out of the test's own output.
        StdoutCapture capture;
        load();
        EXPECT_EQ(readFile(m_tmpLog), c.afterLoad);
        VMCTrace::Out("%s one\n", "Append:");
        VMCTrace::Out("%s two\n", "Append:");
        capture.finish();
        const auto records = lines(readFile(m_tmpLog));
        // Two new records on top of what the load left: 0+2 for level 14, 1+2 for the other rows.
        // If a message emptied the log again, the count would fall short.
        ASSERT_EQ(records.size(), lines(c.afterLoad).size() + 2);
        EXPECT_TRUE(std::regex_match(records.back(), std::regex(kRecordPrefix + "Append: two")));
    }
}

TEST_F(TraceTest, RecordAndStandardOutputLine) {
    loadWithLevel(6);
    StdoutCapture capture;
    EXPECT_TRUE(VMCTrace::Out("%s hello %d%%\n", "Probe::run:", 5));
    EXPECT_EQ(capture.finish(), stdoutLine(myThreadNumber(), "Probe::run: hello 5%\n"));
    std::smatch m;
    // The match object refers into this string, so the log text needs a named variable that
    // outlives the checks on m.
    const std::string log = readFile(m_tmpLog);
    ASSERT_TRUE(std::regex_match(log, m, std::regex(kRecordPrefix + "Probe::run: hello 5%\n"))) << log;
    EXPECT_EQ(std::stoul(m[8]), myThreadNumber());
}

TEST_F(TraceTest, PercentInTheMessageComesOutUnchanged) {
    loadWithLevel(6);
    // The message is passed as an argument for "%s", so its percent signs must survive as they
    // are. Using the formatted text as a format a second time would turn "%%" into "%" and make
    // %s, %d and %n look for arguments that do not exist.
    const std::string message = "100% %s %d %n %%\n";
    StdoutCapture capture;
    VMCTrace::Out("%s", message.c_str());
    VMCTrace::OutA("%s", message.c_str());
    const std::string line = stdoutLine(myThreadNumber(), message);
    EXPECT_EQ(capture.finish(), line + line);
    const auto records = lines(readFile(m_tmpLog));
    ASSERT_EQ(records.size(), 2u);
    for (const std::string &record : records) {
        // lines() strips the newline that the message ends with, so it is put back before
        // matching.
        EXPECT_TRUE(std::regex_match(record + "\n", std::regex(kRecordPrefix + escape(message)))) << record;
    }
}

TEST_F(TraceTest, MessageLongerThanTheBufferIsCut) {
    loadWithLevel(2);
    VMCTrace::Out("%s\n", std::string(2000, 'a').c_str());
    const std::string log = readFile(m_tmpLog);
    std::smatch m;
    // The whole log must match, and the pattern has no newline at its end. Of the 2001 characters
    // passed, 1023 are kept; the closing newline is lost with the rest and none is added in its
    // place.
    ASSERT_TRUE(std::regex_match(log, m, std::regex(kRecordPrefix + "(a*)")));
    EXPECT_EQ(m[9].length(), 1023);
}

TEST_F(TraceTest, ErrnoIsKeptAtEveryLevel) {
    struct Case {
        int level;
        bool logBlocked;
    };
    // The last row puts a directory at the log path, so errno must also survive an opening that
    // fails.
    for (const Case &c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{4, false}, Case{6, false},
                          Case{14, false}, Case{6, true}}) {
        SCOPED_TRACE("level " + std::to_string(c.level) + (c.logBlocked ? ", log cannot be opened" : ""));
        clearPlaces();
        if (c.logBlocked) {
            ASSERT_EQ(mkdir(m_tmpLog.c_str(), 0700), 0);
        }
        loadWithLevel(c.level);
        StdoutCapture capture;
        // Set after the load and the start of the capture, since either may change errno. The
        // second call uses another value, so a fixed errno left behind by the trace could not pass
        // both checks.
        errno = EXDEV;
        VMCTrace::Out("%s %d\n", "Errno:", 1);
        EXPECT_EQ(errno, EXDEV);
        errno = ENOENT;
        VMCTrace::OutA("%s %d\n", "Errno:", 2);
        EXPECT_EQ(errno, ENOENT);
    }
}

// No configuration is loaded here; the test relies on the state that the reset in SetUp leaves
// behind. Formatting would most likely crash the test program rather than fail a check.
TEST_F(TraceTest, LevelZeroFormatsNothing) {
    errno = EXDEV;
    // A bad pointer for %s: any formatting would read it.
    const char *unreadable = reinterpret_cast<const char *>(1);
    EXPECT_FALSE(VMCTrace::Out("%s", unreadable));
    EXPECT_FALSE(VMCTrace::OutA("%s", unreadable));
    EXPECT_EQ(errno, EXDEV);
}

TEST_F(TraceTest, LastErrorTracesTheSystemText) {
    loadWithLevel(4);
    char prefix[] = "Caller:";
    StdoutCapture capture;
    // Set after the capture has started, so that setting up the capture cannot replace the error
    // being traced. ENOENT is the 2 in the expected line, and the text comes from strerror in the
    // same process, so it follows the same locale.
    errno = ENOENT;
    VMIOLastError(prefix);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(capture.finish(),
              stdoutLine(myThreadNumber(), std::string("Caller: Error: 2: ") + strerror(ENOENT) + "\n"));
}

TEST_F(TraceTest, ApplicationNameOf512CharactersLeavesTracingOff) {
    writeFile(m_firstConfig, "q=6\n");
    // One character over the limit: 511 characters and the terminating zero make 512. At 512 the
    // name is refused as a whole instead of being cut, leaving the name, the log path and the
    // level empty or 0.
    const std::string tooLong(512, 'q');
    VMCTraceInternals::configure(
        tooLong.c_str(), {m_firstConfig.c_str(), m_secondConfig.c_str(), m_tmp.c_str(), m_cwd.c_str()});
    EXPECT_EQ(VMCTrace::m_nTrace, 0);
    EXPECT_STREQ(VMCTraceInternals::m_szAppName, "");
    EXPECT_STREQ(VMCTraceInternals::m_szLogFileName, "");
    EXPECT_FALSE(VMCTrace::Out("%s\n", "Off:"));

    const std::string longest(511, 'q');
    VMCTraceInternals::configure(
        longest.c_str(), {m_firstConfig.c_str(), m_secondConfig.c_str(), m_tmp.c_str(), m_cwd.c_str()});
    EXPECT_EQ(VMCTraceInternals::m_szAppName, longest);
    // Compares the path as a string. A file name of 515 characters is longer than Linux file
    // systems usually accept, so no such log is expected on disk.
    EXPECT_EQ(VMCTraceInternals::m_szLogFileName, m_tmp + "/" + longest + ".log");
}

// Every record and every line is one write: concurrent messages never mix, and each carries the
// number of the thread that traced it.
TEST_F(TraceTest, ConcurrentMessagesStayWhole) {
    // Level 6 sends each message to both outputs, so 8 threads with 200 messages each must give
    // 1600 whole lines in each of them.
    loadWithLevel(6);
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    StdoutCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            // Taken inside the worker, so the body carries the number of the thread that makes the
            // call; the checks below compare it with the number the trace put in front.
            const unsigned long me = myThreadNumber();
            for (int i = 0; i < kEach; ++i) {
                VMCTrace::Out("%s thread %lu record %d of a message long enough to be split %s\n",
                              "Worker:", me, i, std::string(200, 'x').c_str());
            }
        });
    }
    // All workers must have finished before the capture ends and the log is read, or late messages
    // would be missing from the counts.
    for (std::thread &t : threads) {
        t.join();
    }
    const auto out = lines(capture.finish());
    const auto log = lines(readFile(m_tmpLog));
    ASSERT_EQ(out.size(), size_t{kThreads * kEach});
    ASSERT_EQ(log.size(), size_t{kThreads * kEach});
    const std::string body = R"(Worker: thread (\d+) record \d+ of a message long enough to be split x{200})";
    const std::regex outLine(R"(\(qvelKVMIO\) TID\[(\d+)\]:: )" + body);
    const std::regex record(kRecordPrefix + body);
    std::smatch m;
    for (const std::string &line : out) {
        ASSERT_TRUE(std::regex_match(line, m, outLine)) << line;
        // Here group 1 is the thread number in the line's prefix and group 2 the one in the body.
        // For log records the same pair is groups 8 and 9, because the record prefix has eight
        // groups of its own.
        EXPECT_EQ(m[1], m[2]);
    }
    for (const std::string &line : log) {
        ASSERT_TRUE(std::regex_match(line, m, record)) << line;
        EXPECT_EQ(m[8], m[9]);
    }
}

TEST(TraceTimeStamp, FieldsAndTruncatedMilliseconds) {
    struct Case {
        const char *zone;
        time_t seconds;
        suseconds_t micros;
        unsigned long thread;
        const char *prefix;
    };
    // Microseconds are divided by 1000 and cut, not rounded: 999 gives 000, 1000 gives 001 and
    // 999999 gives 999. Rounding the last one up would need a carry into the seconds, which in the
    // 2024 row would reach the next year.
    const Case cases[] = {
        {"UTC0", 1612325106, 0, 42, "2021/02/03 04:05:06_000 TID[42]:"},
        {"UTC0", 1612325106, 999, 42, "2021/02/03 04:05:06_000 TID[42]:"},
        {"UTC0", 1612325106, 1000, 42, "2021/02/03 04:05:06_001 TID[42]:"},
        {"UTC0", 1612325106, 999999, 42, "2021/02/03 04:05:06_999 TID[42]:"},
        {"UTC0", 1735689599, 999999, 1234567, "2024/12/31 23:59:59_999 TID[1234567]:"},
        // Local time: five hours behind crosses back into the day before.
        {"EST5", 1612325106, 500000, 7, "2021/02/02 23:05:06_500 TID[7]:"},
    };
    const char *saved = getenv("TZ");
    // Copied, because the pointer from getenv may no longer be good once setenv has replaced the
    // value.
    const std::string savedZone = saved != nullptr ? saved : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        setenv("TZ", c.zone, 1);
        // Makes the C library take up the new TZ value; localtime_r is not required to do so by
        // itself.
        tzset();
        char out[128];
        struct timeval now = {c.seconds, c.micros};
        const int n = VMCTraceInternals::formatRecordPrefix(out, sizeof out, now, c.thread);
        EXPECT_STREQ(out, c.prefix);
        // The returned length leaves out the terminating zero.
        EXPECT_EQ(n, static_cast<int>(strlen(c.prefix)));
    }
    // TZ belongs to the whole process, so it is put back for later tests, and an unset variable is
    // unset again rather than left empty.
    if (saved != nullptr) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Log files that another local user could have planted: nothing of theirs, and nothing they point
// at, is ever opened for writing or emptied.
TEST_F(TraceTest, HostileLogFilesAreLeftAlone) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "planting files of another user needs root";
    }
    struct Case {
        const char *what;
        bool inCwd; // planted at the working directory's log (the level comes from the second file)
        // A plain function pointer, so the lambdas in the table cannot capture anything and get
        // both paths as arguments. A failed ASSERT in one of them ends just the lambda; the lstat
        // after the call stops the test if nothing was planted.
        void (*plant)(const std::string &log, const std::string &precious);
    };
    const Case cases[] = {
        {"a symlink at the /tmp log", false,
         [](const std::string &log, const std::string &precious) {
             ASSERT_EQ(symlink(precious.c_str(), log.c_str()), 0);
         }},
        {"a symlink at the working directory's log", true,
         [](const std::string &log, const std::string &precious) {
             ASSERT_EQ(symlink(precious.c_str(), log.c_str()), 0);
         }},
        {"a hard link to a file of ours", false,
         [](const std::string &log, const std::string &precious) {
             ASSERT_EQ(link(precious.c_str(), log.c_str()), 0);
         }},
        {"a file of another user", false,
         [](const std::string &log, const std::string &) {
             writeFile(log, "theirs\n", 0666);
             ASSERT_EQ(chown(log.c_str(), kOtherUid, kOtherGid), 0);
         }},
        {"a directory", false,
         [](const std::string &log, const std::string &) { ASSERT_EQ(mkdir(log.c_str(), 0777), 0); }},
        {"a FIFO", false,
         [](const std::string &log, const std::string &) { ASSERT_EQ(mkfifo(log.c_str(), 0666), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clearPlaces();
        const std::string precious = m_dir / "precious";
        writeFile(precious, "precious\n", 0644);
        const std::string &log = c.inCwd ? m_cwdLog : m_tmpLog;
        c.plant(log, precious);
        struct stat before;
        // lstat looks at the planted entry itself, where stat would follow the symlink to the
        // precious file.
        ASSERT_EQ(lstat(log.c_str(), &before), 0);
        // Only a regular file is read: opening a FIFO for reading would block, and a symlink's
        // target is checked through `precious`.
        const std::string contentBefore = S_ISREG(before.st_mode) ? readFile(log) : "";
        // Bits 2 and 8: the load would empty the log if it used it.
        writeFile(c.inCwd ? m_secondConfig : m_firstConfig, "qvelKVMIO=10\n");
        {
            // Opening a FIFO for writing can block until a reader appears. The inner scope limits
            // the alarm to the load and the one message, so the checks afterwards do not run
            // against the clock.
            Watchdog watchdog(30);
            load();
            // Level 10 is 8+2, without bit 4, so no capture is needed. Out returns true even in
            // the rows where no log can be used.
            EXPECT_TRUE(VMCTrace::Out("%s typed\n", "Hostile:"));
        }
        EXPECT_EQ(readFile(precious), "precious\n");
        struct stat after;
        ASSERT_EQ(lstat(log.c_str(), &after), 0);
        // st_mode holds the file type as well as the permission bits, so this notices both an
        // entry replaced by another kind and a changed mode.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(readFile(log), contentBefore);
        }
        if (c.inCwd) {
            // The fallback to the /tmp place, which is ours and gets the record.
            EXPECT_STREQ(VMCTraceInternals::m_szLogFileName, m_tmpLog.c_str());
            EXPECT_EQ(lines(readFile(m_tmpLog)).size(), 1u);
        }
        VMCTraceInternals::reset();
    }
}

TEST_F(TraceTest, OwnLogWithLooseBitsIsTightened) {
    writeFile(m_tmpLog, "earlier\n", 0664);
    loadWithLevel(2);
    VMCTrace::Out("%s\n", "Tight:");
    struct stat st;
    ASSERT_EQ(stat(m_tmpLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // One line from before and one new record: the mode is changed on the existing file, and its
    // content is kept.
    EXPECT_EQ(lines(readFile(m_tmpLog)).size(), 2u);
}

TEST_F(TraceTest, NewLogIsPrivateWhateverTheUmask) {
    // With a mask of 0 nothing is taken away from the mode the library asks for, so 0600 must come
    // from the library itself. The mask is process-wide and is put back right after the load,
    // which creates the log, before an ASSERT could leave the test early.
    const mode_t savedMask = umask(0);
    loadWithLevel(2);
    umask(savedMask);
    struct stat st;
    ASSERT_EQ(stat(m_tmpLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

} // namespace
