package com.quorvel.kvm.nativekeyboard;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import com.quorvel.kvm.testsupport.PressOnlyHandler;
import com.quorvel.kvm.testsupport.RecordingHandler;
import com.quorvel.kvm.testsupport.WrongSignatureHandler;
import org.junit.jupiter.api.RepeatedTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/** The methods a viewer calls before and around registration, with their failure results. */
class NativeKVMBasicsTest {
    @RepeatedTest(3)
    void versionAndLibraryIdNeverChange() {
        assertEquals("5.05.00 (Build 417)", NativeKVM.getKVMIOVersion());
        assertEquals(3, NativeKVM.getLibraryId());
    }

    @Test
    void windowZeroNamesNoWindow() {
        assertFalse(NativeKVM.registerWindowById(0, new RecordingHandler()));
        assertEquals(-1, NativeKVM.getLEDKeyStatus(0, 0));
        // The other window methods do nothing and return.
        NativeKVM.unregisterWindowById(0);
        NativeKVM.setProcessMacMessages(0, true);
        NativeKVM.setPassthroughEnabled(0, true);
        NativeKVM.setCursorLocation(0, 10, 20);
    }

    static Object[] unusableHandlers() {
        return new Object[] {null, new PressOnlyHandler(), new WrongSignatureHandler(), "not a handler"};
    }

    @ParameterizedTest
    @MethodSource("unusableHandlers")
    void registrationWithAnUnusableHandlerReturnsFalseAndThrowsNothing(Object handler) {
        assertFalse(NativeKVM.registerWindowById(4242, handler));
        // The window's processor exists and stays registered: its Caps Lock state can be read.
        int state = NativeKVM.getLEDKeyStatus(4242, 0);
        assertEquals(true, state == 0 || state == 1);
        NativeKVM.unregisterWindowById(4242);
    }

    @Test
    void capsLockStatusIsZeroWithoutFocus() {
        NativeKVM.setProcessMacMessages(5150, false);
        assertEquals(0, NativeKVM.getLEDKeyStatus(5150, 0));
        NativeKVM.unregisterWindowById(5150);
    }
}
