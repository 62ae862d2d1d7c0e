/**
 * The keyboard capture of a Java remote-console viewer on macOS: {@code NativeKVM}, {@code
 * KeyCapture} and {@code KeyEventHandler}. The module loads the native library libqvelKVMIO, so on
 * JDK 24 and later it needs {@code --enable-native-access=com.quorvel.kvm.nativekeyboard}.
 */
module com.quorvel.kvm.nativekeyboard {
    exports com.quorvel.kvm.nativekeyboard;
}
