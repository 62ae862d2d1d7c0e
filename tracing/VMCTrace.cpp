// placeholder until the trace facility lands
#include "tracing/VMCTrace.h"

#include <cstdarg>

int VMCTrace::m_nTrace = 0;
bool VMCTrace::m_first = true;
char VMCTrace::m_szLogFileName[sizeof(VMCTrace::m_szLogFileName)] = {};
char VMCTrace::m_szAppName[sizeof(VMCTrace::m_szAppName)] = {};

VMCTrace::VMCTrace(const char *) {}
int VMCTrace::GetPrivateProfileInt(const char *, const char *, int, const char *) { return 0; }
FILE *VMCTrace::openLogFile() { return nullptr; }
bool VMCTrace::Out(const char *, ...) { return m_nTrace != 0; }
bool VMCTrace::OutA(const char *, ...) { return m_nTrace != 0; }
VMCTrace trace("qvelKVMIO");
extern "C" void VMIOLastError(char *) {}
