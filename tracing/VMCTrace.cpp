// The trace's state and its construction during the library's static initialisation.
#include "tracing/VMCTrace.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

// All constant-initialised, so a trace call made before `trace` is constructed finds level 0.
int VMCTrace::m_nTrace = 0;
bool VMCTrace::m_first = true;
char VMCTrace::m_szLogFileName[sizeof(VMCTrace::m_szLogFileName)] = {};
char VMCTrace::m_szAppName[sizeof(VMCTrace::m_szAppName)] = {};
uid_t VMCTrace::m_uid = static_cast<uid_t>(-1);

const VMCTrace::Places VMCTrace::loadPlaces = {"/tmp/qveldebug.cfg", "./qveldebug.cfg", "/tmp", nullptr};

namespace {

void setLogPath(const char *dir) {
    snprintf(VMCTrace::m_szLogFileName, sizeof VMCTrace::m_szLogFileName, "%s/%s.log", dir,
             VMCTrace::m_szAppName);
}

} // namespace

VMCTrace::VMCTrace(const char *appName) {
    configure(appName, loadPlaces);
}

void VMCTrace::configure(const char *appName, const Places &places) {
    const size_t nameLength = strnlen(appName, sizeof m_szAppName);
    if (nameLength >= sizeof m_szAppName) {
        return;
    }
    std::memcpy(m_szAppName, appName, nameLength + 1);
    m_uid = geteuid();
    setLogPath(places.firstLogDir);

    m_nTrace = GetPrivateProfileInt("DEBUG", m_szAppName, 0, places.firstConfig);
    m_first = true;
    if (m_nTrace == 0) {
        m_nTrace = GetPrivateProfileInt("DEBUG", m_szAppName, 0, places.secondConfig);
        if (m_nTrace > 0) {
            // A working directory too long for 511 characters keeps the first log place.
            char cwd[512];
            const char *dir = places.secondLogDir != nullptr ? places.secondLogDir : getcwd(cwd, sizeof cwd);
            if (dir != nullptr) {
                setLogPath(dir);
            }
        }
    }

    const bool logging = (m_nTrace & 2) != 0;
    if (logging) {
        // Reads the zone once now; localtime_r then breaks each time stamp down without touching
        // the file system.
        tzset();
    }
    // A test opening: the working directory's log is kept only if it can be opened now.
    FILE *stream = logging ? openLogFile() : nullptr;
    if (stream == nullptr) {
        setLogPath(places.firstLogDir);
        if (logging) {
            stream = openLogFile();
        }
    }
    if (stream != nullptr) {
        fclose(stream);
    }
}

void VMCTrace::reset() {
    m_nTrace = 0;
    m_first = true;
    m_szLogFileName[0] = '\0';
    m_szAppName[0] = '\0';
    m_uid = static_cast<uid_t>(-1);
}

VMCTrace trace("qvelKVMIO");
