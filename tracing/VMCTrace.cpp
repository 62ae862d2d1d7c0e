// The trace's state and its construction during the library's static initialisation.
#include "tracing/VMCTraceInternals.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

// All constant-initialised, so a trace call made before `trace` is constructed finds level 0.
int VMCTrace::m_nTrace = 0;
bool VMCTraceInternals::m_first = true;
char VMCTraceInternals::m_szLogFileName[sizeof(VMCTraceInternals::m_szLogFileName)] = {};
char VMCTraceInternals::m_szAppName[sizeof(VMCTraceInternals::m_szAppName)] = {};
uid_t VMCTraceInternals::m_uid = static_cast<uid_t>(-1);

const VMCTraceInternals::Places VMCTraceInternals::loadPlaces = {"/tmp/qveldebug.cfg", "./qveldebug.cfg",
                                                                 "/tmp", nullptr};

namespace {

void setLogPath(const char *dir) {
    snprintf(VMCTraceInternals::m_szLogFileName, sizeof VMCTraceInternals::m_szLogFileName, "%s/%s.log", dir,
             VMCTraceInternals::m_szAppName);
}

} // namespace

VMCTrace::VMCTrace(const char *appName) {
    VMCTraceInternals::configure(appName, VMCTraceInternals::loadPlaces);
}

void VMCTraceInternals::configure(const char *appName, const Places &places) {
    const size_t nameLength = strnlen(appName, sizeof m_szAppName);
    if (nameLength >= sizeof m_szAppName) {
        return;
    }
    std::memcpy(m_szAppName, appName, nameLength + 1);
    m_uid = geteuid();
    setLogPath(places.firstLogDir);

    VMCTrace::m_nTrace = GetPrivateProfileInt("DEBUG", m_szAppName, 0, places.firstConfig);
    m_first = true;
    if (VMCTrace::m_nTrace == 0) {
        VMCTrace::m_nTrace = GetPrivateProfileInt("DEBUG", m_szAppName, 0, places.secondConfig);
        if (VMCTrace::m_nTrace > 0) {
            // A working directory too long for 511 characters keeps the first log place.
            char cwd[512];
            const char *dir = places.secondLogDir != nullptr ? places.secondLogDir : getcwd(cwd, sizeof cwd);
            if (dir != nullptr) {
                setLogPath(dir);
            }
        }
    }

    const bool logging = (VMCTrace::m_nTrace & 2) != 0;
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

void VMCTraceInternals::reset() {
    VMCTrace::m_nTrace = 0;
    m_first = true;
    m_szLogFileName[0] = '\0';
    m_szAppName[0] = '\0';
    m_uid = static_cast<uid_t>(-1);
}

VMCTrace trace("qvelKVMIO");
