// The counters a leak check needs, for the soak test's Java side. Built only into the soak's own
// copy of the library (same objects plus this file), so that they read the very registry and
// handler references that the entry points under test use.
#include <jni.h>

#include "keyboard/JavaCallback.h"
#include "keyboard/KeyEventProcessor.h"

extern "C" {

JNIEXPORT jlong JNICALL Java_com_quorvel_kvm_soak_SoakProbe_liveProcessors(JNIEnv *, jclass) {
    return KeyEventProcessor::liveCount();
}

JNIEXPORT jlong JNICALL Java_com_quorvel_kvm_soak_SoakProbe_liveGlobalRefs(JNIEnv *, jclass) {
    return javacall::liveGlobalRefs();
}

JNIEXPORT jint JNICALL Java_com_quorvel_kvm_soak_SoakProbe_listedWindows(JNIEnv *, jclass) {
    MonitorLock lock = KeyEventProcessor::KeyboardLockMonitor.acquireLock();
    const auto listed = static_cast<jint>(KeyEventProcessor::m_instanceList.size());
    lock.releaseLock();
    return listed;
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_soak_SoakProbe_anyFocused(JNIEnv *, jclass) {
    return g_kep.load() != nullptr ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"
