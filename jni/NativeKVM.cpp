// The ten native methods of com.quorvel.kvm.nativekeyboard.NativeKVM (placeholders).
#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"
#include "tracing/VMCTrace.h"

extern "C" {
JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById(JNIEnv *, jclass, jlong,
                                                                                          jobject) {
    return JNI_FALSE;
}
JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(JNIEnv *, jclass, jlong) {}
JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(JNIEnv *, jclass, jlong,
                                                                                          jboolean) {}
JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled(JNIEnv *, jclass, jlong,
                                                                                          jboolean) {}
JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setCursorLocation(JNIEnv *, jclass, jlong, jint,
                                                                                      jint) {}
JNIEXPORT jint JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLEDKeyStatus(JNIEnv *, jclass, jlong, jint) {
    return -1;
}
JNIEXPORT jlong JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getWindowId(JNIEnv *, jclass, jlong) { return 0; }
JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_isKeyboardAccessible(JNIEnv *, jclass) {
    return JNI_FALSE;
}
JNIEXPORT jstring JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getKVMIOVersion(JNIEnv *env, jclass) {
    return env->NewStringUTF("5.05.00 (Build 417)");
}
JNIEXPORT jint JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLibraryId(JNIEnv *, jclass) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLibraryId:";
    VMCTrace::OutA("%s \n", prefix);
    VMCTrace::OutA("%s KVM IO Log, Library Version:%s\n", prefix, "5.05.00 (Build 417)");
    VMCTrace::OutA("%s \n", prefix);
    return 3;
}
__attribute__((visibility("default"))) int main(int, char **) { return 0; }
}
