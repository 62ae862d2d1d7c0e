/**
 * The test kit: the virtual login session, into which a viewer's tests type keys on Linux. It
 * loads a JNI library, so on JDK 24 and later it needs native access, as the library's module does.
 */
module com.quorvel.kvm.vsession {
    requires transitive com.quorvel.kvm.nativekeyboard;

    exports com.quorvel.kvm.vsession;
}
