// A real JVM inside a GoogleTest binary: started once per process, before the first test, with
// -Xcheck:jni, the library's Java declarations and the test support classes on its class path.
#pragma once

#include <jni.h>

#include <string>

namespace jvmtest {

JavaVM *vm();
// The JNIEnv of the thread that runs the tests.
JNIEnv *env();

// A new object of `className` (slashes, e.g. "com/quorvel/kvm/testsupport/RecordingHandler") made
// by its no-argument constructor; a local reference of the calling thread.
jobject newObject(JNIEnv *env, const char *className);

// Describes, clears and reports a pending Java exception; true when there was one.
bool takeException(JNIEnv *env);

// Owns a local reference of the calling thread and deletes it at the end of the scope, so that an
// ASSERT that returns early leaves none behind. Null is allowed and left alone.
template <typename T = jobject> class LocalRef {
public:
    LocalRef(JNIEnv *env, T ref) : m_env(env), m_ref(ref) {}
    ~LocalRef() {
        if (m_ref != nullptr) {
            m_env->DeleteLocalRef(m_ref);
        }
    }
    LocalRef(const LocalRef &) = delete;
    LocalRef &operator=(const LocalRef &) = delete;

    T get() const { return m_ref; }
    operator T() const { return m_ref; }

private:
    JNIEnv *m_env;
    T m_ref;
};

// Calls a no-argument int method, such as RecordingHandler.count().
int callInt(JNIEnv *env, jobject object, const char *method);
// Calls `String method()` and returns its text.
std::string callString(JNIEnv *env, jobject object, const char *method);

} // namespace jvmtest
