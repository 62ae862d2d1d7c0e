// The real library in a JVM of its own: the trace reads its configuration once, at load, from
// /tmp and from the working directory the JVM is started in. Each test starts the probe in a
// scratch working directory and reads the log and standard output it leaves.
//
// These tests move /tmp/qveldebug.cfg and /tmp/qvelKVMIO.log aside and put them back, under the
// CTest resource lock qvel_tmp_trace_files.
#include "TraceTestSupport.h"

#include <cstdlib>
#include <iostream>
#include <regex>
#include <sys/wait.h>

using namespace tracetest;

namespace {

const std::string kPrefix = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLibraryId:";
const std::vector<std::string> kMessages = {
    kPrefix + " ", kPrefix + " KVM IO Log, Library Version:5.05.00 (Build 417)", kPrefix + " "};
const char *const kTmpConfig = "/tmp/qveldebug.cfg";
const char *const kTmpLog = "/tmp/qvelKVMIO.log";
const std::string kRecordPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}_\d{3} TID\[(\d+)\]:)";

std::string escape(const std::string &text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

struct ProbeRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Keeps a file of the machine out of the way for the test and puts it back afterwards.
class SetAside {
public:
    explicit SetAside(std::string path)
        : m_path(std::move(path)), m_saved(m_path + ".qvel-test-saved-" + std::to_string(getpid())) {
        m_had = rename(m_path.c_str(), m_saved.c_str()) == 0;
    }
    ~SetAside() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
        if (m_had) {
            rename(m_saved.c_str(), m_path.c_str());
        }
    }
    SetAside(const SetAside &) = delete;
    SetAside &operator=(const SetAside &) = delete;

private:
    std::string m_path;
    std::string m_saved;
    bool m_had = false;
};

class TraceEndToEnd : public ::testing::Test {
protected:
    TraceEndToEnd()
        : m_cwd(m_dir / "cwd"), m_cwdConfig(m_cwd + "/qveldebug.cfg"), m_cwdLog(m_cwd + "/qvelKVMIO.log") {
        mkdir(m_cwd.c_str(), 0700);
    }

    ProbeRun runProbe(const std::string &argument = "") {
        const std::string out = m_dir / "out.txt";
        const std::string err = m_dir / "err.txt";
        // CTest's run on JDK 25 gives that JDK's java with its native-access options, as shell words.
        const char *java = std::getenv("QVEL_TEST_JAVA_COMMAND");
        const std::string command = "cd '" + m_cwd + "' && exec /usr/bin/env " QVEL_JAVA_ENV " " +
                                    (java ? std::string(java) : "'" QVEL_JAVA "'") +
                                    " -Xcheck:jni -Xrs -Djava.library.path='" QVEL_LIBRARY_DIR
                                    "' -cp '" QVEL_PROBE_CP "' com.quorvel.kvm.tracingprobe.TraceProbe " +
                                    argument + " >'" + out + "' 2>'" + err + "'";
        ProbeRun run;
        const int status = std::system(command.c_str());
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readFile(out);
        run.err = readFile(err);
        // Echoed so that CTest's check for JNI and sanitizer complaints sees the JVM's output too.
        std::cout << "--- probe stdout\n" << run.out << "--- probe stderr\n" << run.err << "---\n";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err.find("WARNING"), std::string::npos);
        return run;
    }

    ScratchDir m_dir;
    SetAside m_tmpConfigAside{kTmpConfig};
    SetAside m_tmpLogAside{kTmpLog};
    const std::string m_cwd, m_cwdConfig, m_cwdLog;
};

// The three records of getLibraryId in `log`, after `earlier` records; returns their thread.
std::string expectLibraryIdRecords(const std::string &log, size_t earlier = 0) {
    const auto records = lines(log);
    EXPECT_EQ(records.size(), earlier + kMessages.size()) << log;
    std::string thread;
    for (size_t i = 0; i < kMessages.size() && earlier + i < records.size(); ++i) {
        std::smatch m;
        const std::string &record = records[earlier + i];
        EXPECT_TRUE(std::regex_match(record, m, std::regex(kRecordPrefix + escape(kMessages[i])))) << record;
        if (m.size() > 1) {
            thread = m[1];
        }
    }
    return thread;
}

std::string expectLibraryIdLines(const std::string &out) {
    const auto got = lines(out);
    EXPECT_EQ(got.size(), kMessages.size() + 1) << out;
    std::string thread;
    for (size_t i = 0; i < kMessages.size() && i < got.size(); ++i) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(got[i], m,
                                     std::regex(R"(\(qvelKVMIO\) TID\[(\d+)\]:: )" + escape(kMessages[i]))))
            << got[i];
        if (m.size() > 1) {
            thread = m[1];
        }
    }
    EXPECT_EQ(got.empty() ? "" : got.back(), "probe: id=3");
    return thread;
}

TEST_F(TraceEndToEnd, WorkingDirectoryConfigurationLogsThereAndToStandardOutput) {
    writeFile(m_cwdConfig, "; trace of the KVM library\nqvelKVMIO=6\n");
    const ProbeRun run = runProbe();
    const std::string lineThread = expectLibraryIdLines(run.out);
    const std::string recordThread = expectLibraryIdRecords(readFile(m_cwdLog));
    EXPECT_EQ(lineThread, recordThread);
    struct stat st;
    ASSERT_EQ(stat(m_cwdLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(exists(kTmpLog));
}

TEST_F(TraceEndToEnd, Level14StartsTheLogAfreshAndLevel6Appends) {
    writeFile(m_cwdLog, "from an earlier run\n");
    writeFile(m_cwdConfig, "qvelKVMIO=14\n");
    runProbe();
    expectLibraryIdRecords(readFile(m_cwdLog));
    writeFile(m_cwdConfig, "qvelKVMIO=6\n");
    runProbe();
    expectLibraryIdRecords(readFile(m_cwdLog), kMessages.size());
}

TEST_F(TraceEndToEnd, WithoutConfigurationNothingIsTraced) {
    const ProbeRun run = runProbe();
    EXPECT_EQ(run.out, "probe: id=3\n");
    EXPECT_FALSE(exists(m_cwdLog));
    EXPECT_FALSE(exists(kTmpLog));
}

TEST_F(TraceEndToEnd, TmpConfigurationComesFirst) {
    writeFile(kTmpConfig, "qvelKVMIO=4\n");
    writeFile(m_cwdConfig, "qvelKVMIO=2\n");
    const ProbeRun run = runProbe();
    expectLibraryIdLines(run.out);
    EXPECT_FALSE(exists(m_cwdLog));
    EXPECT_FALSE(exists(kTmpLog));
}

TEST_F(TraceEndToEnd, UnusableWorkingDirectoryLogFallsBackToTmp) {
    ASSERT_EQ(mkdir(m_cwdLog.c_str(), 0700), 0);
    writeFile(m_cwdConfig, "qvelKVMIO=2\n");
    const ProbeRun run = runProbe();
    EXPECT_EQ(run.out, "probe: id=3\n");
    expectLibraryIdRecords(readFile(kTmpLog));
}

// A FIFO planted at the /tmp configuration must not hang the load; it counts as missing.
TEST_F(TraceEndToEnd, FifoAtTmpConfigurationDoesNotHangTheLoad) {
    ASSERT_EQ(mkfifo(kTmpConfig, 0666), 0);
    writeFile(m_cwdConfig, "qvelKVMIO=4\n");
    const ProbeRun run = runProbe();
    expectLibraryIdLines(run.out);
}

} // namespace
