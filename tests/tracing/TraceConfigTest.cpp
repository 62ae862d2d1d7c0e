// The configuration look-up: which line counts and what level it gives, and which files count at
// all when other local users may have planted them.
#include "TraceTestSupport.h"
#include "tracing/VMCTraceInternals.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

using namespace tracetest;

namespace {

// Nine characters long; the cases that pad a line to 31 or 33 characters count on this length.
const std::string kKey = "qvelKVMIO";

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

struct LineCase {
    const char *what;
    std::string content;
    int level;
    // Comes last so that a case can leave it out. Only the cases about a line's first byte give a
    // key of their own, since that byte has to belong to the key.
    std::string key = kKey;
};

const std::vector<LineCase> &lineCases() {
    // The expected levels fit one rule on the last two characters seen of the key line: a leading
    // '=' is passed over, then digits count up to the first character that is not one. So "=6"
    // gives 6, "23" gives 23 and "2\r" gives 2, while " 6" and ":7" give 0.
    static const std::vector<LineCase> cases = {
        {"one digit after '='", "qvelKVMIO=6\n", 6},
        {"two digits after '='", "qvelKVMIO=14\n", 14},
        {"three digits: the last two", "qvelKVMIO=123\n", 23},
        {"no '=': the last two characters", "qvelKVMIO:17\n", 17},
        {"no '=' and one digit", "qvelKVMIO:7\n", 0},
        {"space before the digit", "qvelKVMIO = 6\n", 0},
        {"one space after the digit", "qvelKVMIO=6 \n", 6},
        {"a key line without a digit ends the search", "qvelKVMIO=x\nqvelKVMIO=6\n", 0},
        {"the first key line counts", "qvelKVMIO=2\nqvelKVMIO=6\n", 2},
        {"no final line feed", "qvelKVMIO=6", 0},
        {"text after the last line feed is not read", "other=1\nqvelKVMIO=6", 0},
        {"carriage return before the line feed", "qvelKVMIO=6\r\n", 6},
        {"carriage return after two digits", "qvelKVMIO=12\r\n", 2},
        {"section and comment lines are ignored",
         "[DEBUG]\n; a comment\n# qvelKVMIO=9\nother=3\nqvelKVMIO=6\n", 6},
        {"empty lines are passed over", "\n\nqvelKVMIO=6\n", 6},
        {"other letter case does not count", "QVELKVMIO=6\nqvelkvmio=7\n", 0},
        {"the key is a prefix", "qvelKVMIOextra=6\n", 6},
        {"a line starting with a control byte is skipped", "\x1bK=5\n\x1bK=4\n", 0, "\x1bK"},
        {"a line starting with a byte of 128 or more is skipped", "\xc3K=5\n", 0, "\xc3K"},
        {"a line starting with DEL is read", "\x7fK=5\n", 5, "\x7fK"},
        {"empty file", "", 0},
        // 31 characters are seen, so the value is judged at the 31st.
        {"a key line of exactly 31 characters", kKey + repeat('-', 20) + "=8\n", 8},
        {"a key line of 33 characters is judged by its first 31", kKey + repeat('-', 20) + "=7=9\n", 7},
        {"a long key line judged at a space", "qvelKVMIO=6" + repeat(' ', 40) + "\n", 0},
        {"the rest of a long line is not a line of its own",
         repeat('x', 31) + "qvelKVMIO=5\n" + "qvelKVMIO=3\n", 3},
        {"a long key line at the end without a line feed", kKey + repeat('-', 40) + "=5", 0},
        // Long comment lines carry the key line across the reader's 512-byte pieces.
        {"a key line across a read boundary", repeat('#', 505) + "\n" + "qvelKVMIO=47\n", 47},
        {"many long lines before the key line",
         [] {
             // Each comment line is 98 bytes with its line feed, so the line ends fall at
             // different offsets within the 512-byte pieces. The key line starts at byte 40 * 98 =
             // 3920, in the eighth piece.
             std::string s;
             for (int i = 0; i < 40; ++i) {
                 s += repeat('#', 97) + "\n";
             }
             return s + "qvelKVMIO=9\n";
         }(),
         9},
    };
    return cases;
}

TEST(TraceConfigLookup, LinesOfTheFile) {
    ScratchDir dir;
    const std::string path = dir / "qveldebug.cfg";
    for (const LineCase &c : lineCases()) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.content);
        // Each content is judged twice, through a file and straight from memory. If only the file
        // variant fails, the fault lies in opening the file or reading it in pieces, not in the
        // rules for lines.
        EXPECT_EQ(VMCTraceInternals::GetPrivateProfileInt("DEBUG", c.key.c_str(), 0, path.c_str()), c.level);
        EXPECT_EQ(VMCTraceInternals::profileIntFromBuffer(c.content.data(), c.content.size(), c.key.c_str()),
                  c.level);
    }
}

// Files that are no configuration at all: the look-up ends with 0 or with the key line it finds
// within the bytes it reads, never past them.
TEST(TraceConfigLookup, BinaryEndlessAndHugeFiles) {
    std::string binary;
    for (int i = 0; i < 4096; ++i) {
        // 37 is odd, so each run of 256 bytes holds every byte value once, NUL and line feed
        // included. Neighbouring bytes differ by 37 modulo 256, so the key cannot turn up by
        // chance: 'q' to 'v' is a step of 5.
        binary += static_cast<char>((i * 37 + 11) % 256);
    }
    // Four times the bound and without a line feed, so the bytes that are read contain no finished
    // line.
    const std::string endless = repeat('q', 4 * VMCTraceInternals::kMaxConfigBytes);
    const std::string keyLine = "qvelKVMIO=6\n";
    const std::string fill = repeat('#', 999) + "\n";
    std::string beforeBound;
    // Adds 1000-byte comment lines while one more still leaves room for the 12-byte key line. Less
    // than 1000 bytes then remain for the padding in the two cases at the bound. That padding
    // includes a line feed, so at least one byte has to remain, or the unsigned subtraction wraps.
    while (beforeBound.size() + fill.size() + keyLine.size() <= VMCTraceInternals::kMaxConfigBytes) {
        beforeBound += fill;
    }
    // In the two cases at the bound the contents differ by a single '#'. With the shorter padding
    // the total is exactly kMaxConfigBytes and the level is 6. With one more '#' only the key
    // line's own line feed falls outside, and a line without its line feed does not count, so the
    // level is 0.
    struct Case {
        const char *what;
        std::string content;
        int level;
    } cases[] = {
        {"binary bytes", binary, 0},
        {"binary bytes, NULs among them, then a key line", binary + std::string(3, '\0') + "\n" + keyLine, 6},
        {"one endless line", endless, 0},
        {"an endless line, then a key line past the bound", endless + "\n" + keyLine, 0},
        {"a key line that ends at the bound",
         beforeBound +
             repeat('#', VMCTraceInternals::kMaxConfigBytes - beforeBound.size() - keyLine.size() - 1) +
             "\n" + keyLine,
         6},
        {"a key line one byte past the bound",
         beforeBound + repeat('#', VMCTraceInternals::kMaxConfigBytes - beforeBound.size() - keyLine.size()) +
             "\n" + keyLine,
         0},
    };
    ScratchDir dir;
    const std::string path = dir / "qveldebug.cfg";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.content);
        EXPECT_EQ(VMCTraceInternals::GetPrivateProfileInt("DEBUG", "qvelKVMIO", 0, path.c_str()), c.level);
        EXPECT_EQ(VMCTraceInternals::profileIntFromBuffer(c.content.data(), c.content.size(), "qvelKVMIO"),
                  c.level);
    }
}

// A huge (sparse) file with a key line at its end: the look-up stops at its bound instead of
// reading gigabytes while the library loads.
TEST(TraceConfigLookup, HugeSparseFileIsReadOnlyUpToTheBound) {
    ScratchDir dir;
    const std::string path = dir / "qveldebug.cfg";
    writeFile(path, "");
    // The shift is done in off_t, because 8 << 30 does not fit a 32-bit int.
    const off_t size = off_t{8} << 30; // 8 GiB of holes
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    {
        // Append mode writes after the hole, so the file stays sparse and the key line lies past 8
        // GiB.
        FILE *f = std::fopen(path.c_str(), "a");
        ASSERT_NE(f, nullptr);
        // The leading line feed ends the line of NULs. The key line is thus a proper line of its
        // own, and only its distance from the start keeps it from counting.
        std::fputs("\nqvelKVMIO=6\n", f);
        std::fclose(f);
    }
    EXPECT_EQ(VMCTraceInternals::GetPrivateProfileInt("DEBUG", "qvelKVMIO", 0, path.c_str()), 0);
}

TEST(TraceConfigLookup, SectionAndDefaultAreNotConsulted) {
    ScratchDir dir;
    const std::string path = dir / "qveldebug.cfg";
    writeFile(path, "[OTHER]\nqvelKVMIO=5\n");
    // The value stands under [OTHER] but is found when DEBUG is asked for. Below, a missing file
    // gives 0, not the default of 42 that was passed.
    EXPECT_EQ(VMCTraceInternals::GetPrivateProfileInt("DEBUG", "qvelKVMIO", 0, path.c_str()), 5);
    EXPECT_EQ(
        VMCTraceInternals::GetPrivateProfileInt("DEBUG", "qvelKVMIO", 42, (dir / "missing.cfg").c_str()), 0);
}

TEST(TraceConfigLookup, KeepsErrno) {
    ScratchDir dir;
    // A missing file makes open fail with ENOENT, so a look-up that let its own error through
    // would replace this different value. It is set after the directory is made, as those calls
    // may change errno too.
    errno = EXDEV;
    EXPECT_EQ(VMCTraceInternals::GetPrivateProfileInt("DEBUG", "qvelKVMIO", 0, (dir / "missing.cfg").c_str()),
              0);
    EXPECT_EQ(errno, EXDEV);
}

// A file that another local user could have planted or changed is treated as missing.
struct HostileCase {
    const char *what;
    // A plain function pointer, so the lambdas capture nothing and get both paths as arguments:
    // the place to plant at, and an acceptable file that only the symlink case uses. A failed
    // ASSERT inside leaves just the lambda; the look-up still runs.
    void (*plant)(const std::string &path, const std::string &good);
    int level;
};

// Shared by the cases that write a file, so a level of 0 comes from the file being refused, not
// from its text.
const std::string kContent = "qvelKVMIO=6\n";

const std::vector<HostileCase> &hostileCases() {
    // The two writable cases, 0620 and 0602, each add a single write bit to the accepted mode
    // 0600, so each bit is tested alone.
    static const std::vector<HostileCase> cases = {
        {"our own file, 0600",
         [](const std::string &p, const std::string &) { writeFile(p, kContent, 0600); }, 6},
        {"our own file, readable by all",
         [](const std::string &p, const std::string &) { writeFile(p, kContent, 0644); }, 6},
        {"a symlink to a good file",
         [](const std::string &p, const std::string &good) {
             ASSERT_EQ(symlink(good.c_str(), p.c_str()), 0);
         },
         0},
        {"owned by another user",
         [](const std::string &p, const std::string &) {
             // Mode 0644 is accepted for our own file, which leaves the owner as the only reason
             // for 0.
             writeFile(p, kContent, 0644);
             ASSERT_EQ(chown(p.c_str(), kOtherUid, kOtherGid), 0);
         },
         0},
        {"group-writable", [](const std::string &p, const std::string &) { writeFile(p, kContent, 0620); },
         0},
        {"world-writable", [](const std::string &p, const std::string &) { writeFile(p, kContent, 0602); },
         0},
        {"a FIFO", [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         0},
        {"a directory",
         [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, 0},
        {"missing", [](const std::string &, const std::string &) {}, 0},
    };
    return cases;
}

TEST(TraceConfigHostile, OnlyFilesNoOtherUserControlsCount) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "planting files of another user needs root";
    }
    for (const HostileCase &c : hostileCases()) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, because symlink, mkfifo and mkdir fail when the path
        // already exists.
        ScratchDir dir;
        const std::string good = dir / "good.cfg";
        writeFile(good, kContent);
        const std::string path = dir / "qveldebug.cfg";
        c.plant(path, good);
        Watchdog watchdog(30); // a FIFO opened without O_NONBLOCK would wait for a writer forever
        EXPECT_EQ(VMCTraceInternals::GetPrivateProfileInt("DEBUG", "qvelKVMIO", 0, path.c_str()), c.level);
    }
}

// As root "ours" and "root's" are the same owner; a process of an ordinary user tells them apart.
TEST(TraceConfigHostile, OwnerIsTheEffectiveUserOrRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing the effective user needs root";
    }
    ScratchDir dir;
    // The child runs as another user and must be able to pass through the directory; otherwise
    // every file would look missing and give 0.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    struct Owner {
        const char *what;
        uid_t uid;
        int level;
    };
    // The third user must be neither root nor the child's user, so kOtherUid - 1 must not be 0.
    for (const Owner &o : {Owner{"root's file", 0, 6}, Owner{"the user's own file", kOtherUid, 6},
                           Owner{"a third user's file", kOtherUid - 1, 0}}) {
        SCOPED_TRACE(o.what);
        const std::string path = dir / "qveldebug.cfg";
        // Readable by all, so the child could open the third user's file as well; the 0 expected
        // there is due to its owner.
        writeFile(path, kContent, 0644);
        ASSERT_EQ(chown(path.c_str(), o.uid, kOtherGid), 0);
        // Only the child gives up root. The parent keeps it, as it needs it to write and chown the
        // file in the next round.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first: once the effective user is no longer root, the process may not
            // switch to that group.
            if (setegid(kOtherGid) != 0 || seteuid(kOtherUid) != 0) {
                // 100 is none of the expected levels, so a failed switch shows up as a mismatch.
                // _exit skips the exit handlers and stdio buffers copied from the parent.
                _exit(100);
            }
            // The level travels back as the exit status, which keeps only the low 8 bits; 0 and 6
            // fit.
            _exit(VMCTraceInternals::GetPrivateProfileInt("DEBUG", "qvelKVMIO", 0, path.c_str()));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // WEXITSTATUS means something only after a normal exit, so a child killed by a signal has
        // to stop the test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), o.level);
    }
}

// An untrusted first file counts as missing, so the second place is read.
TEST(TraceConfigHostile, UntrustedFirstFileFallsThroughToTheSecond) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "cwd").c_str(), 0700), 0);
    const std::string first = dir / "tmp/qveldebug.cfg";
    const std::string second = dir / "cwd/qveldebug.cfg";
    // The levels differ, 4 here and 6 in the second file, so the result tells which file was read.
    writeFile(first, "qvelKVMIO=4\n", 0666);
    writeFile(second, "qvelKVMIO=6\n");
    const std::string tmpDir = dir / "tmp";
    const std::string cwdDir = dir / "cwd";
    // The trace state is static and shared by the whole process, so it is reset before the test
    // and again at its end.
    VMCTraceInternals::reset();
    VMCTraceInternals::configure("qvelKVMIO",
                                 {first.c_str(), second.c_str(), tmpDir.c_str(), cwdDir.c_str()});
    EXPECT_EQ(VMCTrace::m_nTrace, 6);
    // The log belongs to the directory paired with the file that counted: the second configuration
    // file puts it in cwd, not in tmp.
    EXPECT_STREQ(VMCTraceInternals::m_szLogFileName, (cwdDir + "/qvelKVMIO.log").c_str());
    VMCTraceInternals::reset();
}

} // namespace
