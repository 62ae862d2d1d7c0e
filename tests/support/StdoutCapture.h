// Standard output captured at the descriptor, for the C++ tests of every part: the trace writes to
// descriptor 1 directly, not through stdio, so a capture of the stream alone would miss it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace testsupport {

// Redirects descriptor 1 into a temporary file of its own until finish(), which gives back what
// was written; the file goes with the capture.
class StdoutCapture {
public:
    StdoutCapture() {
        char name[] = "/tmp/qvel-stdout-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) {
            ADD_FAILURE() << "mkstemp for the standard-output capture failed";
            return;
        }
        m_path = name;
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() {
        finish();
        if (!m_path.empty()) {
            unlink(m_path.c_str());
        }
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Gives descriptor 1 back (the first call) and returns everything captured.
    std::string finish() {
        if (m_saved >= 0) {
            fflush(stdout);
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
            m_saved = -1;
        }
        std::ifstream in(m_path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    std::string m_path;
    int m_saved = -1;
};

} // namespace testsupport
